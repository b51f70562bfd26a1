// A headless Chromium for tests of the HTML pages the program writes. One
// browser serves the whole test program and shows one page at a time; it is
// driven over the DevTools protocol through a pipe, with real mouse and key
// input. Every uncaught exception, console error and request for anything
// but the page itself fails the running test. A missing Chromium fails the
// test as well: page tests are never skipped.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zur_common::testing {

class Browser {
 public:
  // The test program's browser, started on first use (a fresh profile, no
  // sandbox, since CI runs as root). Throws, failing the test, when Chromium
  // is missing, exits, or stops making progress before it answers. Every
  // wait for the browser lasts as long as it keeps working, however slowly
  // a busy machine lets it (see patience.hpp).
  static Browser& shared();

  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens a local file in a fresh tab with a viewport of `width` x `height`
  // CSS pixels (scale 1), closing the previous tab, and waits for its load
  // event. Problems are counted from here on.
  void open(const std::filesystem::path& file, int width = 1280, int height = 900);

  // Evaluates a JavaScript expression in the page (promises awaited). A
  // string result comes back as it is, anything else as its JSON text
  // ("3", "true", "null", "[1,2]"), undefined as "undefined". A thrown
  // exception throws.
  std::string evaluate(std::string_view expression);

  // Polls until the expression is truthy, throwing after `timeout` stretched
  // by the machine's slowness (its load per core, or a slow browser start).
  void wait_until(std::string_view expression, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Polls until the page's visible text contains `text`.
  void wait_for_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Real input, at viewport coordinates in CSS pixels.
  void move_mouse(double x, double y);
  void click(double x, double y);
  // Clicks the centre of the first element matching a CSS selector, which
  // is scrolled into view first.
  void click(std::string_view selector);
  // One key press: a named key ("Escape", "Enter", "Tab", "Backspace") or a
  // single printable character.
  void press_key(std::string_view key);
  // Types the text character by character into the focused element.
  void type(std::string_view text);

  // Writes a PNG of the viewport to <build tree>/test-artifacts/<name>.png
  // and returns its path.
  std::filesystem::path screenshot(std::string_view name);

  // What failed the test since `open`: uncaught exceptions, console errors,
  // foreign requests, one line each.
  const std::vector<std::string>& problems() const;

  struct Impl;

 private:
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zur_common::testing
