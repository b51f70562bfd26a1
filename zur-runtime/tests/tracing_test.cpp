/*
 * Checks how the optional filter and format texts become log settings, and that start-up logging
 * respects a writer installed earlier. The settings cases pass their texts as arguments, so they
 * do not depend on the process environment.
 */
#include "zur-runtime/tracing.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using zur_common::log::Format;
using zur_common::log::Level;

TEST(TracingSettings, JsonOnlyForTheExactWord) {
  struct Case {
    std::optional<std::string> format;
    Format want;
  };
  const Case cases[] = {
      {std::nullopt, Format::Text}, {"json", Format::Json}, {"JSON", Format::Text},
      {"json ", Format::Text},      {"", Format::Text},     {"text", Format::Text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zur_runtime::tracing_settings(std::nullopt, c.format).format, c.want) << c.format.value_or("<unset>");
  }
}

TEST(TracingSettings, FilterFallsBackToInfo) {
  auto unset = zur_runtime::tracing_settings(std::nullopt, std::nullopt).filter;
  EXPECT_EQ(unset.default_level, Level::Info);
  EXPECT_TRUE(unset.directives.empty());
  // The text is rejected as a whole, so the default filter stays and no part of it survives as a
  // directive.
  auto bad = zur_runtime::tracing_settings(std::string("verbose,,=x"), std::nullopt).filter;
  EXPECT_EQ(bad.default_level, Level::Info);
  EXPECT_TRUE(bad.directives.empty());
  auto good = zur_runtime::tracing_settings(std::string("warn,zur_exchange=trace"), std::nullopt).filter;
  EXPECT_EQ(good.default_level, Level::Warn);
  // No directive names this target itself; the one for zur_exchange covers the nested name.
  EXPECT_EQ(good.level_for("zur_exchange::builder"), Level::Trace);
}

TEST(TracingSettings, InitTracingNeverFailsAndKeepsTheFirstWriter) {
  std::ostringstream sink;
  zur_common::log::install({}, &sink);
  zur_runtime::init_tracing();  // already installed: left in place
  ZUR_LOG(Info, "zur_runtime", "still captured");
  EXPECT_NE(sink.str().find("still captured"), std::string::npos);
}

}  // namespace
