// Structured log events: a level, a target (the module path), a message and
// named fields holding debug texts. Fields are formatted only when the event
// passes the filter, so a filtered-out event costs one lookup.
//
//   ZUR_LOG(Debug, "zur_exchange", "assembled multicast exchange",
//           zur_common::log::field("words", words), zur_common::log::field("lead", lead));
//
// Each thread has a current span (a name and fields, nested inside the span
// that was current when it opened); every event carries the spans it was
// emitted under. A task hands its caller's spans to a pool thread with
// `SpanContext::current()` and `EnteredSpan`; the parallel helpers do so for
// every task they run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zur-common/debug.hpp"

namespace zur_common::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// One named field of an event, already in its debug form.
struct Field {
  std::string_view name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T& v) {
  return Field{name, zur_common::debug_string(v)};
}
// A field whose text is used as it stands (no quotes added).
inline Field field_raw(std::string_view name, std::string text) { return Field{name, std::move(text)}; }

// Which events pass: a default level and per-target directives; the longest
// directive target that prefixes an event's target decides.
struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> directives;

  Level level_for(std::string_view target) const;
  bool allows(Level level, std::string_view target) const { return level >= level_for(target) && level != Level::Off; }

  // Parses "debug" or "info,zur_codegen::mid=trace,zur_exchange=off"; nullopt
  // when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);
};

enum class Format : std::uint8_t { Text, Json };

struct Settings {
  Filter filter;
  Format format = Format::Text;
};

// Installs the process-wide writer. `sink` null means standard output; tests
// pass a stream to capture the lines. Replaces any earlier installation.
void install(const Settings& settings, std::ostream* sink = nullptr);
// Whether a writer has been installed (nothing is written before one is).
bool installed();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

struct SpanFrame;

// The spans current on some thread, captured as a value: the innermost span
// and, through it, every span it nests in. Copies share the spans, which live
// as long as any copy does. It also says whether the work races other work
// of a wave for the cores (`within_wave()`, zur-common/follower_lane.hpp):
// the context is what work carries to every thread it runs on, so what such
// work hands on races too, wherever it runs.
class SpanContext {
 public:
  // Set while the work races others of its wave.
  using Racing = std::shared_ptr<const std::atomic<bool>>;

  // Outside any span.
  SpanContext() = default;
  // The calling thread's current spans.
  static SpanContext current();

  bool empty() const { return frame_ == nullptr; }
  // The same spans, for work that races others of its wave while `racing`
  // is set.
  SpanContext within_wave(Racing racing) const;
  bool in_wave() const { return racing_ && racing_->load(std::memory_order_relaxed); }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;

 private:
  friend class EnteredSpan;
  friend class ScopedSpan;
  SpanContext(std::shared_ptr<const SpanFrame> frame, Racing racing)
      : frame_(std::move(frame)), racing_(std::move(racing)) {}

  std::shared_ptr<const SpanFrame> frame_;
  Racing racing_;
};

// Makes a captured context the calling thread's current one until it is
// destroyed, then restores what was current before. Scopes nest: destroy in
// reverse order of creation, on the thread that created it.
class EnteredSpan {
 public:
  explicit EnteredSpan(SpanContext context);
  EnteredSpan(const EnteredSpan&) = delete;
  EnteredSpan& operator=(const EnteredSpan&) = delete;
  ~EnteredSpan();

 private:
  std::shared_ptr<const SpanFrame> previous_;
  SpanContext::Racing previous_racing_;
};

// A new span nested in the calling thread's current one, current on this
// thread until it is destroyed. Its fields are formatted at once.
class ScopedSpan {
 public:
  explicit ScopedSpan(std::string_view name, std::vector<Field> fields = {});
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  ~ScopedSpan() = default;

 private:
  EnteredSpan entered_;
};

// A timed span, current on the calling thread while it lives (as a
// `ScopedSpan` with the same name and fields): on close it logs `message`
// with its fields and the elapsed milliseconds as field "elapsed_ms", plus the
// span name as field "span".
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  double elapsed_ms() const;
  // Logs the close event now (once) with extra fields; the destructor then does nothing.
  void close(std::string_view message, std::vector<Field> fields = {});

 private:
  Level level_;
  std::string target_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  bool closed_ = false;
  ScopedSpan scope_;
};

}  // namespace zur_common::log

#define ZUR_LOG(LEVEL, TARGET, MESSAGE, ...)                                                  \
  do {                                                                                        \
    if (::zur_common::log::enabled(::zur_common::log::Level::LEVEL, TARGET))                  \
      ::zur_common::log::emit(::zur_common::log::Level::LEVEL, TARGET, MESSAGE, {__VA_ARGS__}); \
  } while (0)
