/*
 * Drives the shared browser against small pages written to a scratch directory and checks what
 * comes back. The first test sends real clicks and keys, and reads the result from the text that
 * the page's own handlers put into its output element. The second provokes page errors and expects
 * them as test failures of the running test, also kept in a list of problems. Both tests use the
 * one shared browser, so each begins by opening its page, which clears earlier problems.
 */
#include "zur-common/testing/browser.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zur-common/testing/scratch.hpp"

namespace {

using zur_common::testing::Browser;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

// A page that reports the input it sees, and misbehaves on request.
constexpr const char* kPage = R"(<!doctype html>
<html><head><title>harness</title></head><body>
<button id="go" style="position:absolute;left:10px;top:10px;width:100px;height:40px">Go</button>
<input id="field" style="position:absolute;left:10px;top:80px">
<button id="fault" style="position:absolute;left:200px;top:10px">fault</button>
<button id="complain" style="position:absolute;left:300px;top:10px">complain</button>
<div id="out" style="position:absolute;left:10px;top:140px"></div>
<script>
let clicks = 0;
const out = document.getElementById('out');
document.getElementById('go').addEventListener('click', (e) => {
  clicks++;
  out.textContent = 'clicked ' + clicks + ' at ' + e.clientX + ',' + e.clientY + (e.isTrusted ? ' trusted' : '');
});
document.addEventListener('keydown', (e) => { if (e.key === 'Escape') out.textContent = 'escaped'; });
document.getElementById('field').addEventListener('input', (e) => { out.textContent = 'typed ' + e.target.value; });
document.getElementById('fault').addEventListener('click', () => { throw new Error('broken handler'); });
document.getElementById('complain').addEventListener('click', () => { console.error('complaint'); });
setTimeout(() => { document.body.dataset.late = 'here'; }, 50);
</script></body></html>)";

TEST(Browser, DrivesAPageWithRealInput) {
  ScratchDir dir;
  write_text(dir.path() / "page.html", kPage);
  Browser& browser = Browser::shared();
  browser.open(dir.path() / "page.html", 800, 600);

  // Strings come back bare and arrays as JSON text, a promise is awaited, and an expression that
  // throws in the page becomes a C++ exception.
  EXPECT_EQ(browser.evaluate("document.title"), "harness");
  EXPECT_EQ(browser.evaluate("1 + 2"), "3");
  EXPECT_EQ(browser.evaluate("[innerWidth, innerHeight, devicePixelRatio]"), "[800,600,1]");
  EXPECT_EQ(browser.evaluate("undefined"), "undefined");
  EXPECT_EQ(browser.evaluate("Promise.resolve('later')"), "later");
  EXPECT_THROW(browser.evaluate("no_such_name.x"), std::runtime_error);

  // The page sets this attribute from a 50 ms timer, so it may not exist yet when the page has
  // opened.
  browser.wait_until("document.body.dataset.late === 'here'");
  // The point lies inside the button, which covers x 10 to 110 and y 10 to 50; the handler echoes
  // the coordinates.
  browser.click(30, 20);
  browser.wait_for_text("clicked 1 at 30,20 trusted");
  // A selector click lands in the middle of the element: 10 + 100/2 = 60 and 10 + 40/2 = 30.
  browser.click("#go");
  browser.wait_for_text("clicked 2 at 60,30 trusted");
  // The click gives the field the focus, without which the typed keys would not reach it.
  browser.click("#field");
  browser.type("0x4c");
  browser.wait_for_text("typed 0x4c");
  browser.press_key("Backspace");
  browser.wait_for_text("typed 0x4");
  browser.press_key("Escape");
  browser.wait_for_text("escaped");
  EXPECT_THROW(browser.wait_for_text("never shown", std::chrono::milliseconds(200)), std::runtime_error);

  // The first eight bytes are the fixed PNG signature.
  auto png = read_text(browser.screenshot("browser-harness"));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The expression that threw in evaluate went to its caller, so it must not count as a problem of
  // the page.
  EXPECT_TRUE(browser.problems().empty());
}

TEST(Browser, FailsOnExceptionsConsoleErrorsAndForeignRequests) {
  ScratchDir dir;
  write_text(dir.path() / "page.html", kPage);
  write_text(dir.path() / "fetching.html", "<!doctype html><title>f</title><img src=\"x\">");
  write_text(dir.path() / "x", "");  // found, so only the request itself is the fault
  Browser& browser = Browser::shared();

  browser.open(dir.path() / "page.html");
  // The macro passes only if its statement raises exactly one non-fatal failure containing the
  // text. The evaluate after the click is inside the statement, so a failure reported by either
  // call counts.
  EXPECT_NONFATAL_FAILURE(
      {
        browser.click("#fault");
        browser.evaluate("0");
      },
      "uncaught exception: Uncaught");
  EXPECT_NONFATAL_FAILURE(
      {
        browser.click("#complain");
        browser.evaluate("0");
      },
      "console error: [{\"type\":\"string\",\"value\":\"complaint\"}]");
  EXPECT_EQ(browser.problems().size(), 2u);

  // The image's relative source resolves beside the page, giving a file URL other than the page's
  // own.
  EXPECT_NONFATAL_FAILURE(
      {
        browser.open(dir.path() / "fetching.html");
        browser.evaluate("0");
      },
      "request other than the page: file://" + dir.path().string() + "/x");

  // A fresh page starts with no problems.
  browser.open(dir.path() / "page.html");
  EXPECT_TRUE(browser.problems().empty());
}

}  // namespace
