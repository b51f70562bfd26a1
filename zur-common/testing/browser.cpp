/*
 * Starts a headless Chromium and drives it with NUL-terminated JSON messages over two pipes.
 * Public methods become commands sent through `call`, which waits for the answer with the matching
 * id and hands events arriving meanwhile to `take_event`, where page errors turn into test
 * failures. While an answer is due, patience is measured by the CPU time of the browser's process
 * tree as well as by the clock. One Impl holds the process, the pipe ends, the profile directory
 * and the current page's session. `start` has to come before any command, and `open` before any
 * command that addresses a page.
 */
#include "zur-common/testing/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zur-common/atomic_write.hpp"
#include "zur-common/testing/patience.hpp"

extern char** environ;

namespace zur_common::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A browser that gains no CPU time for this long (stretched by the machine's
// slowness) while an answer is due is taken for hung; one that keeps working
// is waited for up to the ceiling, however slowly the machine lets it work.
constexpr auto kIdleLimit = std::chrono::milliseconds(60'000);
constexpr auto kCeiling = std::chrono::milliseconds(15 * 60'000);
// A cold start on an idle machine; a slower start stretches every wait.
constexpr auto kNominalStartup = std::chrono::milliseconds(5'000);

// Failures leave as exceptions, which GoogleTest reports as a failure of the running test;
// shut_down catches the one its farewell message may raise.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("browser: " + what); }

// Walks PATH from the left and takes the first hit. With "/a:/b" it tries /a/chromium, drops three
// characters and tries /b/chromium; the last entry has no colon, so the whole rest is dropped and
// the loop ends.
std::optional<fs::path> find_chromium() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    fs::path candidate = fs::path(dirs.substr(0, colon)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return std::nullopt;
}

// A descriptor numbered above the ones the child gets (3 and 4), so that
// moving it there never collides with the other end.
int lift(int fd) {
  // The copy keeps close-on-exec, so the child inherits only the duplicates placed at 3 and 4.
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (lifted < 0) fail(fmt::format("fcntl: {}", std::strerror(errno)));
  return lifted;
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWFu", T (19)
// and W (22) give 1238 in 12 bits; shifted right by 4 that is 77, 'M', and 4 bits wait for the
// next character. Bits left at the end, as after "TQ==", are dropped. Characters outside the
// alphabet are skipped, not rejected.
std::string decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding
    // Old bits fall off the top of the unsigned without loss, since at most the lowest 12 are
    // still unread.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The key fields of Input.dispatchKeyEvent for a named key or a character.
struct KeyInfo {
  // An empty `text` marks a key that inserts no character; Impl::key chooses the event type by it.
  std::string key, code, text;
  int virtual_code = 0;
};

KeyInfo key_info(std::string_view key) {
  if (key == "Escape") return {"Escape", "Escape", "", 27};
  if (key == "Enter") return {"Enter", "Enter", "\r", 13};
  if (key == "Tab") return {"Tab", "Tab", "", 9};
  if (key == "Backspace") return {"Backspace", "Backspace", "", 8};
  // Counts bytes, so an empty string and a character of several UTF-8 bytes are refused as well.
  if (key.size() != 1) fail(fmt::format("unknown key \"{}\"", key));
  char c = key[0];
  // Letters share the code of their capital, so 'a' and 'A' both give 65 and "KeyA"; '7' gives 55
  // and "Digit7".
  int code = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : static_cast<unsigned char>(c);
  std::string dom_code;
  if (c >= 'a' && c <= 'z') dom_code = fmt::format("Key{}", static_cast<char>(code));
  if (c >= 'A' && c <= 'Z') dom_code = fmt::format("Key{}", c);
  if (c >= '0' && c <= '9') dom_code = fmt::format("Digit{}", c);
  return {std::string(key), dom_code, std::string(key), code};
}

}  // namespace

struct Browser::Impl {
  pid_t pid = -1;
  int to_browser = -1;
  int from_browser = -1;
  fs::path profile_dir;
  // Bytes read from the pipe but not yet handed out: whole messages, perhaps followed by the start
  // of another.
  std::string buffer;
  std::deque<Json> events;
  int next_id = 1;
  std::string target_id;
  // Empty while no page is attached; page_call then refuses to send and take_event ignores what
  // arrives.
  std::string session_id;
  std::string page_url;
  bool loaded = false;
  std::vector<std::string> problems;
  // Stays zero until the first answer has come, then feeds every later estimate of the machine's
  // slowness.
  std::chrono::milliseconds startup{0};

  // Also cleans up after a `start` that threw halfway; the -1 and empty defaults tell shut_down
  // what was never set up.
  ~Impl() { shut_down(); }

  void start() {
    auto chromium = find_chromium();
    if (!chromium) fail("chromium is missing (install the Debian packages chromium and fonts-liberation, see scripts/setup)");
    // mkdtemp writes the final name over the X's in place, hence a mutable string.
    std::string pattern = (fs::temp_directory_path() / "zur-browser-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    // Set only once the directory exists, because shut_down deletes whatever this names.
    profile_dir = pattern;

    int commands[2], replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) fail("pipe failed");
    for (int* fd : {&commands[0], &commands[1], &replies[0], &replies[1]}) *fd = lift(*fd);
    ::signal(SIGPIPE, SIG_IGN);  // a dead browser shows as a failed write

    const auto log = (profile_dir / "chromium.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes answers to
    // 4. A dup2 copy does not carry close-on-exec, so these two survive the exec.
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    // Output goes to a file in the profile, from which log_tail quotes when the browser dies.
    // Standard error is duplicated from it afterwards, so both streams share one offset and do not
    // overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    std::vector<std::string> args = {chromium->string(),
                                     "--headless",
                                     "--no-sandbox",
                                     "--user-data-dir=" + profile_dir.string(),
                                     "--remote-debugging-pipe",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-default-apps",
                                     "--disable-extensions",
                                     "--disable-sync",
                                     "--mute-audio",
                                     "--hide-scrollbars",
                                     "about:blank"};
    // These pointers reach into the strings of `args`, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(replies[1]);
    // With the child's ends closed above, the browser's exit shows up as end of file on
    // `from_browser`; a copy of replies[1] kept open here would hide it.
    to_browser = commands[1];
    from_browser = replies[0];
    if (spawned != 0) {
      // posix_spawn returns its error instead of setting errno, and after a failure the value of
      // `pid` means nothing. The reset keeps shut_down from waiting for or killing a process that
      // isn't ours.
      pid = -1;
      fail(fmt::format("cannot start {}: {}", chromium->string(), std::strerror(spawned)));
    }
    // The first answer proves the browser is up; how long it took tells how
    // slow the machine is for it.
    const auto started = Clock::now();
    call("Browser.getVersion");
    startup = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  }

  double slowness() const { return current_machine_slowness(startup, kNominalStartup); }

  ProgressWatch watch_browser() const {
    // Taken once per watch, so the idle limit and the ceiling are stretched by the same factor.
    // Each command gets a watch of its own and starts with its full time.
    const double now_slowness = slowness();
    return ProgressWatch(Clock::now(), process_tree_cpu_ticks(pid).value_or(0), stretched(kIdleLimit, now_slowness),
                         stretched(kCeiling, now_slowness));
  }

  // The next message from the browser, or nothing once it has stopped making
  // progress (or passed the ceiling) while this was waited for.
  std::optional<Json> receive_while_working(ProgressWatch& watch) {
    for (;;) {
      // Waits in slices of a second: a message returns at once, while silence leads to a look at
      // the CPU time about once a second.
      if (auto message = receive(Clock::now() + std::chrono::seconds(1))) return message;
      auto ticks = process_tree_cpu_ticks(pid);
      if (!ticks) fail(fmt::format("the browser exited: {}", log_tail()));
      if (watch.in_vain(Clock::now(), *ticks)) return std::nullopt;
    }
  }

  [[noreturn]] void no_answer(std::string_view what, const ProgressWatch& watch) const {
    fail(fmt::format("no answer to {} in time: the browser made no progress for {} ms", what, watch.idle().count()));
  }

  // The order matters: ask the browser to close, give it ten seconds, kill and reap it if need be,
  // and delete the profile only when nothing writes there any more. It runs from the destructor,
  // so a failed send is swallowed and remove_all gets an error code instead of throwing.
  void shut_down() {
    if (pid > 0) {
      if (to_browser >= 0) {
        try {
          // `send` rather than `call`, since the browser may be gone before it answers.
          send("Browser.close", Json::object(), "");
        } catch (const std::exception&) {
        }
      }
      int status = 0;
      auto deadline = Clock::now() + std::chrono::seconds(10);
      // Zero means the child still runs; its id, or -1 on an error, ends the loop.
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid = -1;
    }
    if (to_browser >= 0) ::close(to_browser);
    if (from_browser >= 0) ::close(from_browser);
    // Together with the reset of `pid`, this keeps a second call from waiting again or closing
    // descriptors that by then belong to someone else.
    to_browser = from_browser = -1;
    if (!profile_dir.empty()) {
      std::error_code ec;
      fs::remove_all(profile_dir, ec);
    }
  }

  std::string log_tail() const {
    std::string text;
    if (std::FILE* f = std::fopen((profile_dir / "chromium.log").c_str(), "r")) {
      char chunk[4096];
      while (std::size_t n = std::fread(chunk, 1, sizeof chunk, f)) text.append(chunk, n);
      std::fclose(f);
    }
    // Only the end is quoted, where the reason for an exit is likeliest: of 5000 bytes, those from
    // 3000 on. A log that cannot be opened gives an empty text.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  int send(std::string_view method, const Json& params, const std::string& session) {
    Json message = {{"id", next_id}, {"method", method}, {"params", params}};
    // Addresses the command to the attached page; without it the browser itself is meant.
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    // NUL ends a message on the pipe. It cannot occur earlier, as dump escapes control characters
    // inside strings.
    text.push_back('\0');
    std::string_view rest = text;
    while (!rest.empty()) {
      // A pipe may take only part of a long message, so the loop goes on with the rest.
      ssize_t n = ::write(to_browser, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // With SIGPIPE ignored, a browser that has gone away makes write fail with EPIPE and ends up
      // here.
      if (n <= 0) fail(fmt::format("the browser closed its pipe: {}", log_tail()));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Returns the id this message carried, then moves on, so no two commands share one.
    return next_id++;
  }

  // The next message from the browser, or nothing once `deadline` passed.
  std::optional<Json> receive(Clock::time_point deadline) {
    for (;;) {
      // One read can bring several messages. They are handed out one per call, and the buffer is
      // searched before the deadline is looked at, so a complete message is returned even when the
      // time is already up.
      auto end = buffer.find('\0');
      if (end != std::string::npos) {
        Json message = Json::parse(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end));
        buffer.erase(0, end + 1);
        return message;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd pfd{from_browser, POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      // A timeout goes back to the top, where the deadline check ends the wait.
      if (ready <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_browser, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes is end of file: the browser's end of the pipe is closed.
      if (n <= 0) fail(fmt::format("the browser exited: {}", log_tail()));
      // A message longer than one chunk simply grows here over several rounds until its NUL
      // arrives.
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends a command and waits for its answer, keeping the events that arrive meanwhile.
  Json call(std::string_view method, const Json& params = Json::object(), bool on_page = false) {
    int id = send(method, params, on_page ? session_id : std::string());
    ProgressWatch watch = watch_browser();
    for (;;) {
      auto message = receive_while_working(watch);
      if (!message) no_answer(method, watch);
      if (!message->contains("id")) {
        take_event(std::move(*message));
        continue;
      }
      // An answer to an earlier command, such as one whose call had given up waiting, is dropped.
      if ((*message)["id"] != id) continue;
      if (message->contains("error")) fail(fmt::format("{} failed: {}", method, (*message)["error"].dump()));
      return (*message)["result"];
    }
  }

  Json page_call(std::string_view method, const Json& params = Json::object()) {
    if (session_id.empty()) fail("no page is open");
    Json result = call(method, params, true);
    // Events buffered behind the answer are taken now, so the problems they report are recorded
    // before the caller goes on.
    drain();
    return result;
  }

  // Reads the events already waiting without blocking.
  void drain() {
    while (auto message = receive(Clock::now())) {
      if (!message->contains("id")) take_event(std::move(*message));
    }
  }

  void problem(std::string text) {
    // A non-fatal failure: the test is marked as failed but runs on, and further problems are
    // still collected.
    ADD_FAILURE() << "page " << page_url << ": " << text;
    problems.push_back(std::move(text));
  }

  void take_event(Json event) {
    // Drops events of the browser itself and of pages already closed. The second test is needed
    // because with no page open an event without a session would match the empty id.
    if (event.value("sessionId", "") != session_id || session_id.empty()) return;
    const std::string method = event.value("method", "");
    const Json& params = event["params"];
    if (method == "Page.loadEventFired") {
      loaded = true;
    } else if (method == "Runtime.exceptionThrown") {
      const Json& details = params["exceptionDetails"];
      std::string text = details.value("text", "");
      if (details.contains("exception")) text += " " + details["exception"].value("description", "");
      problem("uncaught exception: " + text);
    } else if (method == "Runtime.consoleAPICalled") {
      std::string type = params.value("type", "");
      // A failed console.assert arrives with the type "assert"; warnings and plain logging are let
      // through.
      if (type == "error" || type == "assert") problem("console " + type + ": " + params["args"].dump());
    } else if (method == "Log.entryAdded") {
      const Json& entry = params["entry"];
      if (entry.value("level", "") == "error") problem("log error: " + entry.value("text", "") + " " + entry.value("url", ""));
    } else if (method == "Network.requestWillBeSent") {
      std::string url = params["request"].value("url", "");
      // Loading the page is itself reported as a request, so its own URL has to be excepted.
      if (url != page_url) problem("request other than the page: " + url);
    }
  }

  void close_page() {
    if (target_id.empty()) return;
    call("Target.closeTarget", {{"targetId", target_id}});
    // Forgotten only after the close succeeded; from here on, late events of the old page no
    // longer match.
    target_id.clear();
    session_id.clear();
  }

  void open(const fs::path& file, int width, int height) {
    // Comes before the reset below, since events of the old page taken while it closes can still
    // add problems.
    close_page();
    problems.clear();
    loaded = false;
    page_url = "file://" + fs::absolute(file).lexically_normal().string();
    // The tab starts blank so that the event domains are enabled and the viewport is set before
    // the real page runs; errors in its first script would otherwise go unseen.
    target_id = call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
    // `flatten` lets the page's messages travel over the same pipe, told apart by their session
    // id.
    session_id = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}})["sessionId"];
    for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable", "Network.enable"}) page_call(domain);
    page_call("Emulation.setDeviceMetricsOverride",
              {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    // The blank page's own load event may have been taken during the calls above and must not
    // count for the file.
    loaded = false;
    Json navigated = page_call("Page.navigate", {{"url", page_url}});
    if (navigated.contains("errorText")) fail("cannot open " + page_url + ": " + navigated["errorText"].get<std::string>());
    ProgressWatch watch = watch_browser();
    // The load event may already have arrived while page_call waited for the navigation's answer;
    // then there is nothing left to wait for.
    while (!loaded) {
      auto message = receive_while_working(watch);
      if (!message) no_answer("the load of " + page_url, watch);
      if (!message->contains("id")) take_event(std::move(*message));
    }
  }

  Json evaluate(std::string_view expression) {
    // Returning by value yields the JSON itself instead of a handle to an object in the page, and
    // awaiting promises is what wait_until's poll depends on.
    Json reply = page_call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (reply.contains("exceptionDetails")) {
      const Json& details = reply["exceptionDetails"];
      // An Error object carries its message and stack in the description; without an exception
      // object the general text has to do.
      std::string text = details.contains("exception") ? details["exception"].value("description", "") : details.value("text", "");
      fail(fmt::format("evaluating {} threw: {}", expression, text));
    }
    return reply["result"];
  }

  void mouse(std::string_view type, double x, double y) {
    Json params = {{"type", type}, {"x", x}, {"y", y}};
    // `buttons` is the set held down after the event: 1, the left one, on a press and 0 on a
    // release. A plain move names no button.
    if (type != "mouseMoved") params.update({{"button", "left"}, {"clickCount", 1}, {"buttons", type == "mousePressed" ? 1 : 0}});
    page_call("Input.dispatchMouseEvent", params);
  }

  void key(std::string_view name) {
    KeyInfo info = key_info(name);
    // "keyDown" with a text makes the page insert it, while "rawKeyDown" stands for a key that
    // only acts. So "a" goes out as keyDown with "a" and 65, and Escape as rawKeyDown with 27; a
    // keyUp follows either.
    Json down = {{"type", info.text.empty() ? "rawKeyDown" : "keyDown"},
                 {"key", info.key},
                 {"code", info.code},
                 {"windowsVirtualKeyCode", info.virtual_code},
                 {"nativeVirtualKeyCode", info.virtual_code}};
    if (!info.text.empty()) down.update({{"text", info.text}, {"unmodifiedText", info.text}});
    page_call("Input.dispatchKeyEvent", down);
    page_call("Input.dispatchKeyEvent", {{"type", "keyUp"},
                                         {"key", info.key},
                                         {"code", info.code},
                                         {"windowsVirtualKeyCode", info.virtual_code},
                                         {"nativeVirtualKeyCode", info.virtual_code}});
  }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs its destructor.
Browser::~Browser() = default;

Browser& Browser::shared() {
  static std::unique_ptr<Browser> browser;
  if (!browser) {
    auto impl = std::make_unique<Impl>();
    // `browser` is set only after this succeeds. If it throws, the local Impl cleans up and the
    // next call to `shared` tries again.
    impl->start();
    browser.reset(new Browser(std::move(impl)));
  }
  return *browser;
}

void Browser::open(const std::filesystem::path& file, int width, int height) { impl_->open(file, width, height); }

std::string Browser::evaluate(std::string_view expression) {
  Json result = impl_->evaluate(expression);
  // Some results have no JSON value: undefined is told by its type, and others, such as NaN, read
  // as "null".
  if (!result.contains("value")) return result.value("type", "") == "undefined" ? "undefined" : "null";
  const Json& value = result["value"];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void Browser::wait_until(std::string_view expression, std::chrono::milliseconds timeout) {
  // Each poll waits for the page's next frame, so the page keeps running between polls.
  const std::string poll = fmt::format("new Promise(r => requestAnimationFrame(() => r(!!({}))))", expression);
  // The limit stretches with the machine's slowness, looked at again when it
  // runs out, so a machine that got busier meanwhile still gets its time.
  const auto start = Clock::now();
  // The `!!` in the poll reduces any result to a boolean, so comparing with the text "true" is
  // enough.
  while (evaluate(poll) != "true") {
    const auto waited = Clock::now() - start;
    // The slowness is looked up only once the plain timeout has passed, and both limits must be
    // exceeded, so stretching can never shorten the wait.
    if (waited > timeout && waited > stretched(timeout, impl_->slowness())) {
      fail(fmt::format("waited in vain for {}", expression));
    }
  }
}

void Browser::wait_for_text(std::string_view text, std::chrono::milliseconds timeout) {
  // Dumping the text as JSON gives a quoted and escaped JavaScript literal, so quotes or
  // backslashes in it cannot end the string early. The check of document.body covers a page that
  // has no body yet.
  wait_until(fmt::format("document.body && document.body.innerText.includes({})", Json(std::string(text)).dump()), timeout);
}

void Browser::move_mouse(double x, double y) { impl_->mouse("mouseMoved", x, y); }

void Browser::click(double x, double y) {
  // The pointer arrives before the press, so hover handlers and styles take effect first, as with
  // a real mouse.
  impl_->mouse("mouseMoved", x, y);
  impl_->mouse("mousePressed", x, y);
  impl_->mouse("mouseReleased", x, y);
}

void Browser::click(std::string_view selector) {
  // Measures after scrolling, because the rectangle is relative to the viewport, like the
  // coordinates of the mouse events. An element at left 100 with width 40 is clicked at x = 120.
  const std::string where = fmt::format(
      "(() => {{ const e = document.querySelector({}); if (!e) return null; e.scrollIntoView({{block: 'center'}});"
      " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }})()",
      Json(std::string(selector)).dump());
  // A selector without a match yields null, which is no array and fails below with the selector
  // named.
  Json point = impl_->evaluate(where).value("value", Json());
  if (!point.is_array()) fail(fmt::format("no element matches {}", selector));
  click(point[0].get<double>(), point[1].get<double>());
}

void Browser::press_key(std::string_view key) { impl_->key(key); }

void Browser::type(std::string_view text) {
  for (char c : text) impl_->key(std::string_view(&c, 1));
}

std::filesystem::path Browser::screenshot(std::string_view name) {
  Json shot = impl_->page_call("Page.captureScreenshot", {{"format", "png"}});
  const fs::path dir = fs::path(ZUR_TEST_BINARY_DIR) / "test-artifacts";
  fs::create_directories(dir);
  const fs::path path = dir / (std::string(name) + ".png");
  // DevTools sends the image as base64 text. A second screenshot of the same name replaces the
  // first.
  auto written = write_file_atomically(path, decode_base64(shot["data"].get<std::string>()));
  if (!written) fail(written.error().message());
  return path;
}

const std::vector<std::string>& Browser::problems() const {
  // Takes in events still buffered before answering. The reference is to the live list: later
  // events extend it and the next `open` empties it, so copy it to keep it.
  impl_->drain();
  return impl_->problems;
}

}  // namespace zur_common::testing
