/*
 * Captures log output in string streams and checks the resulting lines, along with filtering and
 * span nesting. A test that logs first calls install with its own stream, because the logger's
 * configuration is shared and later events go to the stream installed last. Events are then split
 * into lines and matched as text fragments or parsed as JSON. The LogSpans cases follow the
 * current span: it is kept per thread, nests by scope, and reaches other threads either by
 * explicit capture or through parallel_map.
 */
#include "zur-common/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "zur-common/parallel.hpp"

namespace {

using zur_common::log::field;
using zur_common::log::Filter;
using zur_common::log::Format;
using zur_common::log::Level;
using zur_common::log::EnteredSpan;
using zur_common::log::ScopedSpan;
using zur_common::log::SpanContext;

// The newline that ends the last event adds no empty entry, and empty text gives an empty vector,
// so the size can be read as the number of events as long as no event spans several lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Log, TextLinesCarryLevelTargetMessageAndFields) {
  std::ostringstream sink;
  zur_common::log::install({Filter{}, Format::Text}, &sink);
  ZUR_LOG(Info, "zur_codegen::mid::lowering", "costed operator plan", field("cycles", 42u),
          field("source", std::string("a b")));
  auto lines = lines_of(sink.str());
  ASSERT_EQ(lines.size(), 1u);
  // The search starts at the level, so whatever comes before it on the line is not checked.
  // Numbers print bare, and the string value "a b" is quoted.
  EXPECT_NE(lines[0].find(" INFO zur_codegen::mid::lowering: costed operator plan cycles=42 source=\"a b\""),
            std::string::npos)
      << lines[0];
}

TEST(Log, JsonLinesAreOneObjectPerEvent) {
  std::ostringstream sink;
  zur_common::log::install({Filter{}, Format::Json}, &sink);
  ZUR_LOG(Warn, "zur_exchange", "assembled multicast exchange", field("words", 10), field("lead", 31));
  ZUR_LOG(Error, "zur_codegen::storage", "tensor view falls outside its storage shard");
  auto lines = lines_of(sink.str());
  ASSERT_EQ(lines.size(), 2u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["level"], "WARN");
  EXPECT_EQ(first["target"], "zur_exchange");
  EXPECT_EQ(first["fields"]["message"], "assembled multicast exchange");
  // Field values are JSON strings holding the text form, so the integer 10 arrives as "10".
  EXPECT_EQ(first["fields"]["words"], "10");
  EXPECT_EQ(first["fields"]["lead"], "31");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "ERROR");
}

TEST(Log, FilterDirectivesMatchTargetPrefixes) {
  // The bare "warn" is the default for targets that no directive names. The others apply to a
  // target and what lies below it: zur_codegen::place gets debug from zur_codegen, while
  // zur_codegen::mid::lowering matches two directives and gets trace from the more specific one.
  auto filter = Filter::parse("warn,zur_codegen=debug,zur_codegen::mid::lowering=trace,zur_exchange=off");
  ASSERT_TRUE(filter);
  struct Case {
    Level level;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {Level::Info, "zur_driver", false},
      {Level::Warn, "zur_driver", true},
      {Level::Debug, "zur_codegen::place", true},
      {Level::Trace, "zur_codegen::place", false},
      {Level::Trace, "zur_codegen::mid::lowering", true},
      {Level::Error, "zur_exchange", false},
      {Level::Error, "zur_exchange::builder", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter->allows(c.level, c.target), c.allowed) << c.target;

  // Refused forms include an unknown level word, a directive lacking its level or its target, and
  // a target with a space in it.
  for (const char* bad : {"", "loud", "zur=", "=debug", "a b=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
  // Level names are accepted in upper case as well.
  EXPECT_EQ(Filter::parse("DEBUG")->default_level, Level::Debug);
}

TEST(Log, FilteredEventsAreNeverFormatted) {
  std::ostringstream sink;
  zur_common::log::install({*Filter::parse("info"), Format::Text}, &sink);
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return 1;
  };
  // The macro has to check the filter before it evaluates its field arguments. The counter staying
  // at 0 proves that, so an argument with side effects does not run when its event is filtered
  // out.
  ZUR_LOG(Debug, "zur_codegen", "hidden", field("x", expensive()));
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(sink.str().empty());
  ZUR_LOG(Info, "zur_codegen", "shown", field("x", expensive()));
  EXPECT_EQ(evaluated, 1);
}

TEST(Log, SpansLogTheirElapsedMilliseconds) {
  std::ostringstream sink;
  zur_common::log::install({Filter{}, Format::Json}, &sink);
  {
    zur_common::log::Span span(Level::Info, "zur_codegen::package", "zur_codegen.package.phase");
    // Closing the span writes its event at once with the given message and fields. The single line
    // expected below also shows that the destructor does not log a second time.
    span.close("package build phase finished", {field("phase", std::string("compile_runtime")), field("success", true)});
  }
  auto lines = lines_of(sink.str());
  ASSERT_EQ(lines.size(), 1u);
  auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["fields"]["message"], "package build phase finished");
  // The quotes are part of the value: the text form of a string is quoted, and that text is then
  // stored inside a JSON string.
  EXPECT_EQ(event["fields"]["span"], "\"zur_codegen.package.phase\"");
  EXPECT_EQ(event["fields"]["phase"], "\"compile_runtime\"");
  // The duration varies from run to run, so just its presence is checked.
  EXPECT_TRUE(event["fields"].contains("elapsed_ms"));
}

TEST(LogSpans, EventsCarryTheirNestedSpansInBothForms) {
  std::ostringstream text;
  zur_common::log::install({Filter{}, Format::Text}, &text);
  ZUR_LOG(Info, "zur_codegen", "before");
  {
    ScopedSpan outer("zur_codegen.package.phase", {field("phase", std::string("lower_exchanges"))});
    ZUR_LOG(Info, "zur_codegen", "in outer");
    {
      // This span shares its name with a field of the outer one, and its own scope ends before the
      // next event, which must then show the outer span alone.
      ScopedSpan inner("phase", {field("phase", 3), field("tiles", 64)});
      ZUR_LOG(Info, "zur_codegen::exchange", "in inner", field("transfers", 2));
    }
    ZUR_LOG(Info, "zur_codegen", "back in outer");
  }
  ZUR_LOG(Info, "zur_codegen", "after");
  auto lines = lines_of(text.str());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find(" INFO zur_codegen: before"), std::string::npos) << lines[0];
  // A brace would mean a span prefix, and none was open for this event.
  EXPECT_EQ(lines[0].find('{'), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" INFO zur_codegen.package.phase{phase=\"lower_exchanges\"}: zur_codegen: in outer"),
            std::string::npos)
      << lines[1];
  // Open spans come before the target, outermost first and joined by colons, each with its own
  // fields in braces.
  EXPECT_NE(lines[2].find(" INFO zur_codegen.package.phase{phase=\"lower_exchanges\"}:phase{phase=3 tiles=64}: "
                          "zur_codegen::exchange: in inner transfers=2"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("}: zur_codegen: back in outer"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find("tiles"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(" INFO zur_codegen: after"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[4].find("phase"), std::string::npos) << lines[4];

  std::ostringstream json;
  // Installing again sends later events to the new stream; the text lines were already collected
  // above.
  zur_common::log::install({Filter{}, Format::Json}, &json);
  ZUR_LOG(Info, "zur_codegen", "outside");
  {
    ScopedSpan outer("outer", {field("phase", std::string("plan_kernels"))});
    ScopedSpan inner("inner");
    ZUR_LOG(Info, "zur_codegen", "inside", field("n", 1));
  }
  lines = lines_of(json.str());
  ASSERT_EQ(lines.size(), 2u);
  auto outside = nlohmann::json::parse(lines[0]);
  // With no span open, the "spans" member is left out altogether.
  EXPECT_FALSE(outside.contains("spans"));
  auto inside = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(inside["fields"]["n"], "1");
  // The array runs from the outermost span to the innermost, the same order as the text prefix.
  ASSERT_EQ(inside["spans"].size(), 2u);
  EXPECT_EQ(inside["spans"][0]["name"], "outer");
  EXPECT_EQ(inside["spans"][0]["fields"]["phase"], "\"plan_kernels\"");
  EXPECT_EQ(inside["spans"][1]["name"], "inner");
  EXPECT_TRUE(inside["spans"][1]["fields"].empty());
}

TEST(LogSpans, ACapturedSpanIsEnteredOnAnotherThread) {
  std::ostringstream sink;
  zur_common::log::install({Filter{}, Format::Text}, &sink);
  ScopedSpan caller("lowering", {field("phases", 2)});
  // The caller span stays open to the end of the test, so what the worker thread sees depends on
  // entering this captured context and not on when the span ends.
  const SpanContext captured = SpanContext::current();
  ASSERT_FALSE(captured.empty());
  std::thread worker([&] {
    // A new thread starts with no current span, although the caller's is open on the thread that
    // created it.
    EXPECT_TRUE(SpanContext::current().empty());
    ZUR_LOG(Info, "zur_codegen::exchange", "before entering");
    {
      // Makes the captured span current on this thread until the scope ends. The task span opened
      // next nests beneath it, which gives the prefix lowering{phases=2}:task{phase=7}.
      EnteredSpan entered(captured);
      EXPECT_EQ(SpanContext::current(), captured);
      ScopedSpan task("task", {field("phase", 7)});
      ZUR_LOG(Info, "zur_codegen::exchange", "in task");
    }
    EXPECT_TRUE(SpanContext::current().empty());
    ZUR_LOG(Info, "zur_codegen::exchange", "after leaving");
  });
  // The sink may be read after the join, once the worker can no longer write to it.
  worker.join();
  auto lines = lines_of(sink.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO zur_codegen::exchange: before entering"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" INFO lowering{phases=2}:task{phase=7}: zur_codegen::exchange: in task"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" INFO zur_codegen::exchange: after leaving"), std::string::npos) << lines[2];
}

TEST(LogSpans, ParallelTasksRunUnderTheCallersSpan) {
  std::ostringstream sink;
  zur_common::log::install({Filter{}, Format::Text}, &sink);
  {
    ScopedSpan caller("lowering");
    // The tasks open no link to the caller themselves; parallel_map has to carry the caller's span
    // to whichever thread runs each one.
    zur_common::parallel_map(std::size_t{64}, [](std::size_t i) {
      ScopedSpan task("task", {field("i", i)});
      ZUR_LOG(Info, "zur_codegen::exchange", "task ran");
    });
  }
  // Pool threads keep nothing once the tasks are done.
  zur_common::parallel_map(std::size_t{64}, [](std::size_t) { ZUR_LOG(Info, "zur_codegen", "plain"); });
  auto lines = lines_of(sink.str());
  // Two rounds of 64 tasks with one event each make 128 lines. Tasks finish in no fixed order, so
  // the loop below counts matching lines instead of indexing them.
  ASSERT_EQ(lines.size(), 128u);
  std::size_t under_caller = 0;
  std::size_t plain = 0;
  for (const auto& line : lines) {
    // Requiring "lowering:task{i=" right after the level means a span left over from another task
    // would break the match.
    if (line.find(" INFO lowering:task{i=") != std::string::npos && line.ends_with(": task ran")) ++under_caller;
    if (line.find(" INFO zur_codegen: plain") != std::string::npos) ++plain;
  }
  EXPECT_EQ(under_caller, 64u);
  EXPECT_EQ(plain, 64u);
}

TEST(LogSpans, ATimedSpanIsCurrentUntilItEnds) {
  std::ostringstream sink;
  zur_common::log::install({Filter{}, Format::Json}, &sink);
  {
    // Nothing closes this span explicitly, so its destructor writes the event with the default
    // message "span closed". That line therefore falls between "inside" and "outside".
    zur_common::log::Span span(Level::Info, "zur_codegen::package", "zur_codegen.package.phase",
                               {field("phase", std::string("lower_exchanges"))});
    ZUR_LOG(Info, "zur_codegen::exchange", "inside");
  }
  ZUR_LOG(Info, "zur_codegen", "outside");
  auto lines = lines_of(sink.str());
  ASSERT_EQ(lines.size(), 3u);
  auto inside = nlohmann::json::parse(lines[0]);
  ASSERT_EQ(inside["spans"].size(), 1u);
  EXPECT_EQ(inside["spans"][0]["name"], "zur_codegen.package.phase");
  EXPECT_EQ(inside["spans"][0]["fields"]["phase"], "\"lower_exchanges\"");
  auto closed = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(closed["fields"]["message"], "span closed");
  // The closing event is written while the span is still current, so it lists the span itself.
  EXPECT_EQ(closed["spans"].size(), 1u);
  EXPECT_FALSE(nlohmann::json::parse(lines[2]).contains("spans"));
}

}  // namespace
