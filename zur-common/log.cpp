/*
 * Renders log events as single lines, text or JSON, and hands them to one process-wide spdlog
 * logger. install publishes the settings and logger together behind an atomic shared pointer;
 * enabled compares against a cached lowest level before it loads that state, and emit_fields loads
 * it, filters, renders and flushes. Until install has run, events are dropped. Spans are separate,
 * per-thread state: a pointer to a chain of frames, which the scope types swap in when built and
 * swap back when destroyed, so scopes must end in reverse order.
 */
#include "zur-common/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <ostream>
#include <utility>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zur_common::log {

// One open span: its own name and fields, its renderings, and the span it
// opened in. Immutable once made, so threads share it freely.
struct SpanFrame {
  std::string name;
  // Owned copies, because Field::name is only a view and the frame can outlive the caller's text.
  std::vector<std::pair<std::string, std::string>> fields;
  // Shared ownership keeps the enclosing frames alive for as long as any nested frame or captured
  // context refers to them.
  std::shared_ptr<const SpanFrame> parent;
  // This span and those it nests in, outermost first: "outer{phase=3}:inner".
  std::string path;
};

namespace {

// Null on a thread that has entered no span; a new thread starts that way and sees its creator's
// spans only through an EnteredSpan.
thread_local std::shared_ptr<const SpanFrame> t_current_span;
thread_local SpanContext::Racing t_racing;

// Extends the parent's finished path, so a text line needs no walk up the chain. Under a parent
// with path "run", the name "load" with fields a=1 and b=2 gives "run:load{a=1 b=2}"; without
// fields the braces are left out.
std::shared_ptr<const SpanFrame> open_frame(std::string_view name, const std::vector<Field>& fields,
                                            std::shared_ptr<const SpanFrame> parent) {
  auto frame = std::make_shared<SpanFrame>();
  frame->name = name;
  if (parent) frame->path = parent->path + ':';
  frame->path += name;
  if (!fields.empty()) {
    frame->path += '{';
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) frame->path += ' ';
      frame->path += fields[i].name;
      frame->path += '=';
      frame->path += fields[i].value;
      frame->fields.emplace_back(std::string(fields[i].name), fields[i].value);
    }
    frame->path += '}';
  }
  // Moved only now, since the path above is still read through this pointer.
  frame->parent = std::move(parent);
  return frame;
}

// Replaced as a whole, so a thread that loads it never pairs the settings of one installation with
// the logger of another.
struct State {
  Settings settings;
  std::shared_ptr<spdlog::logger> logger;
  Level lowest = Level::Info;  // the lowest level any directive lets through
};

std::atomic<std::shared_ptr<const State>>& current() {
  // A function-local static is built on first use, so it is ready even when called during static
  // initialisation. It holds null until the first install.
  static std::atomic<std::shared_ptr<const State>> state;
  return state;
}
// Fast reject without touching the shared state.
std::atomic<std::uint8_t> g_lowest{static_cast<std::uint8_t>(Level::Off)};

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  // The cast matters: std::tolower is undefined for negative char values.
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error" || lower == "err" || lower == "critical") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Spaces inside a target are refused, so "a b=debug" makes the whole parse fail.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  // Keeps only the part within the second: a count of 1500000 leaves 500000, printed as ".500000".
  // Both parts come from the same now, so they describe one instant.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), micros);
}

// Text lines put the spans between the level and the target:
// "... INFO outer{phase=3}:inner: zur_codegen::exchange: message a=1".
std::string text_line(Level level, std::string_view target, std::string_view message, const Field* fields,
                      std::size_t count, const SpanFrame* spans) {
  std::string line = spans == nullptr
                         ? fmt::format("{} {:>5} {}: {}", timestamp(), level_name(level), target, message)
                         : fmt::format("{} {:>5} {}: {}: {}", timestamp(), level_name(level), spans->path, target,
                                       message);
  for (std::size_t i = 0; i < count; ++i) {
    line += ' ';
    line += fields[i].name;
    line += '=';
    line += fields[i].value;
  }
  return line;
}

// JSON events list their spans, outermost first, under "spans": each with
// its "name" and its "fields".
std::string json_line(Level level, std::string_view target, std::string_view message, const Field* fields,
                      std::size_t count, const SpanFrame* spans) {
  nlohmann::ordered_json event;
  event["timestamp"] = timestamp();
  event["level"] = level_name(level);
  event["target"] = target;
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  // Set first, so it leads the object. Fields are assigned by key, so a repeated name keeps its
  // first position and takes the last value.
  f["message"] = message;
  for (std::size_t i = 0; i < count; ++i) f[std::string(fields[i].name)] = fields[i].value;
  event["fields"] = std::move(f);
  if (spans != nullptr) {
    std::vector<const SpanFrame*> chain;
    // Parents are linked innermost to outermost, so the chain is collected here and then read
    // backwards.
    for (const SpanFrame* frame = spans; frame != nullptr; frame = frame->parent.get()) chain.push_back(frame);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      nlohmann::ordered_json span;
      span["name"] = (*it)->name;
      nlohmann::ordered_json span_fields = nlohmann::ordered_json::object();
      for (const auto& [name, value] : (*it)->fields) span_fields[name] = value;
      span["fields"] = std::move(span_fields);
      list.push_back(std::move(span));
    }
    event["spans"] = std::move(list);
  }
  // An indent of -1 keeps the event on one line, and the replace handler substitutes ill-formed
  // UTF-8 where dump would otherwise throw.
  return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_fields(Level level, std::string_view target, std::string_view message, const Field* fields,
                 std::size_t count) {
  // This local reference keeps the settings and logger alive if another thread installs new ones
  // meanwhile.
  auto state = current().load();
  // Checked here as well, because emit can be called without enabled.
  if (!state || !state->settings.filter.allows(level, target)) return;
  const SpanFrame* spans = t_current_span.get();
  std::string line = state->settings.format == Format::Json
                         ? json_line(level, target, message, fields, count, spans)
                         : text_line(level, target, message, fields, count, spans);
  // The real level is already in the line, so a fixed one is passed. The string_view goes through
  // as a plain message, so braces in it are not taken as format placeholders.
  state->logger->log(spdlog::level::info, std::string_view(line));
  state->logger->flush();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

// Prefixes are compared as plain text: with zur=warn and zur_codegen=trace, the target
// "zur_codegen::mid" matches both and gets Trace, the longer one. On equal length the later
// directive wins; with no match the default level holds.
Level Filter::level_for(std::string_view target) const {
  Level level = default_level;
  std::size_t best = 0;
  for (const auto& [prefix, l] : directives) {
    if (target.starts_with(prefix) && prefix.size() >= best) {
      best = prefix.size();
      level = l;
    }
  }
  return level;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  // The bound includes size() so that the last piece is handled: "info," ends with an empty piece
  // at 5, which is skipped, and start then becomes 6. Text with nothing but empty pieces yields
  // nullopt through any.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view directive = trim(text.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return std::nullopt;
      filter.default_level = *level;
    } else {
      std::string_view target = trim(directive.substr(0, eq));
      auto level = parse_level(trim(directive.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

void install(const Settings& settings, std::ostream* sink) {
  spdlog::sink_ptr s;
  if (sink != nullptr) {
    // The sink refers to the caller's stream without owning it, so the stream must outlive the
    // installed logger.
    s = std::make_shared<spdlog::sinks::ostream_sink_mt>(*sink, /*force_flush=*/true);
  } else {
    s = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  auto logger = std::make_shared<spdlog::logger>("zur", std::move(s));
  // Prints the message alone, as the rendered line already holds time and level.
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  auto state = std::make_shared<State>();
  state->settings = settings;
  state->logger = std::move(logger);
  Level lowest = settings.filter.default_level;
  // With "warn,zur_exchange=debug" this ends at Debug, so enabled can turn down Trace events
  // without loading the state.
  for (const auto& d : settings.filter.directives) lowest = std::min(lowest, d.second);
  state->lowest = lowest;
  current().store(std::move(state));
  g_lowest.store(static_cast<std::uint8_t>(lowest), std::memory_order_relaxed);
}

bool installed() { return current().load() != nullptr; }

bool enabled(Level level, std::string_view target) {
  // Before any install g_lowest is Off, which rejects every lower level here; Off itself is never
  // an event level.
  if (level == Level::Off || static_cast<std::uint8_t>(level) < g_lowest.load(std::memory_order_relaxed)) return false;
  auto state = current().load();
  return state && state->settings.filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit_fields(level, target, message, fields.begin(), fields.size());
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  emit_fields(level, target, message, fields.data(), fields.size());
}

SpanContext SpanContext::current() { return SpanContext(t_current_span, t_racing); }

SpanContext SpanContext::within_wave(Racing racing) const { return SpanContext(frame_, std::move(racing)); }

// Each exchange installs the new value and saves the old one in one step, for the destructor to
// put back.
EnteredSpan::EnteredSpan(SpanContext context)
    : previous_(std::exchange(t_current_span, std::move(context.frame_))),
      previous_racing_(std::exchange(t_racing, std::move(context.racing_))) {}

EnteredSpan::~EnteredSpan() {
  t_current_span = std::move(previous_);
  t_racing = std::move(previous_racing_);
}

// Passes t_racing on unchanged; otherwise opening a span would drop the wave mark from the work
// inside it.
ScopedSpan::ScopedSpan(std::string_view name, std::vector<Field> fields)
    : entered_(SpanContext(open_frame(name, fields, t_current_span), t_racing)) {}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : level_(level),
      target_(target),
      name_(name),
      start_(std::chrono::steady_clock::now()),
      scope_(name, std::move(fields)) {}

// scope_ is destroyed after this body, so the closing event is still emitted under this span.
Span::~Span() {
  if (!closed_) close("span closed");
}

double Span::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void Span::close(std::string_view message, std::vector<Field> fields) {
  if (closed_) return;
  // Set before the filter check, so a close that is filtered out still counts and the destructor
  // stays silent.
  closed_ = true;
  if (!enabled(level_, target_)) return;
  fields.insert(fields.begin(), field("span", name_));
  fields.push_back(field("elapsed_ms", elapsed_ms()));
  emit(level_, target_, message, fields);
}

}  // namespace zur_common::log
