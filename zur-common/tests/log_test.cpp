#include "zur-common/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace {

using zur_common::log::field;
using zur_common::log::Filter;
using zur_common::log::Format;
using zur_common::log::Level;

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
  EXPECT_EQ(first["fields"]["words"], "10");
  EXPECT_EQ(first["fields"]["lead"], "31");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "ERROR");
}

TEST(Log, FilterDirectivesMatchTargetPrefixes) {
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

  for (const char* bad : {"", "loud", "zur=", "=debug", "a b=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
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
    span.close("package build phase finished", {field("phase", std::string("compile_runtime")), field("success", true)});
  }
  auto lines = lines_of(sink.str());
  ASSERT_EQ(lines.size(), 1u);
  auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["fields"]["message"], "package build phase finished");
  EXPECT_EQ(event["fields"]["span"], "\"zur_codegen.package.phase\"");
  EXPECT_EQ(event["fields"]["phase"], "\"compile_runtime\"");
  EXPECT_TRUE(event["fields"].contains("elapsed_ms"));
}

}  // namespace
