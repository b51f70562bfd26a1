/*
 * Checks how `build_phase` runs work inside a log span, reports its end as an event and hands the
 * work's result back, for a success and a failure. `events_of` redirects the logger into memory
 * and parses what was written; `expect_phase_events` then checks the pair of events a phase
 * leaves. Both tests log through that one redirected logger, so captures must not overlap.
 */
#include "zur-codegen/package/build_phase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <expected>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-common/testing/json_value.hpp"

namespace {

using zur_codegen::package::build_phase;
using zur_codegen::package::PackageBuildError;
using zur_common::log::Filter;
using zur_common::log::Format;

// The JSON events `run` logs; the default writer is back afterwards.
std::vector<zur_common::testing::JsonValue> events_of(const std::function<void()>& run) {
  std::ostringstream sink;
  zur_common::log::install({Filter{}, Format::Json}, &sink);
  run();
  // The logger was given the address of `sink`, so it must let go before that local is destroyed.
  zur_common::log::install({Filter{}, Format::Text}, nullptr);
  std::vector<zur_common::testing::JsonValue> events;
  std::istringstream in(sink.str());
  // Relies on the JSON format writing one whole event per line.
  for (std::string line; std::getline(in, line);) events.push_back(zur_common::testing::JsonValue::parse(line));
  return events;
}

// The work's own event and the phase's end, both under the phase's span.
void expect_phase_events(const std::vector<zur_common::testing::JsonValue>& events, const std::string& phase,
                         bool success) {
  // Guards the indexing below; a fatal failure leaves only this helper, not the calling test.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    ASSERT_EQ(event["spans"].size(), 1u) << event.dump();
    EXPECT_EQ(event["spans"][0]["name"], "zur_codegen.package.phase");
    // String fields are logged with their quotes, so `plan_kernels` arrives as `"plan_kernels"`,
    // quotes included; the message carries none.
    EXPECT_EQ(event["spans"][0]["fields"]["phase"], "\"" + phase + "\"");
  }
  EXPECT_EQ(events[0]["fields"]["message"], "working");
  const auto& end = events[1];
  EXPECT_EQ(end["level"], "INFO");
  EXPECT_EQ(end["fields"]["message"], "package build phase finished");
  EXPECT_EQ(end["fields"]["phase"], "\"" + phase + "\"");
  EXPECT_EQ(end["fields"]["success"], success ? "true" : "false");
  // Whole milliseconds, never a fraction.
  const std::string elapsed = end["fields"]["elapsed_ms"].as_string();
  // An empty string would pass the digit check below, since nothing in it is a non-digit.
  ASSERT_FALSE(elapsed.empty());
  EXPECT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos) << elapsed;
}

TEST(BuildPhase, WorkRunsInsideThePhaseSpanAndItsEndIsReported) {
  // Starts as a success holding 0, so the 42 checked later can only come from the phase.
  std::expected<int, PackageBuildError> result;
  const auto events = events_of([&] {
    result = build_phase("plan_kernels", []() -> std::expected<int, PackageBuildError> {
      ZUR_LOG(Info, "zur_codegen::kernel", "working");
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      return 42;
    });
    // The span ends with the phase.
    ZUR_LOG(Info, "zur_codegen", "after");
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[2].contains("spans"));
  expect_phase_events({events[0], events[1]}, "plan_kernels", true);
  // Only a lower bound: `sleep_for` waits at least 3 ms but may take longer.
  EXPECT_GE(std::stoull(events[1]["fields"]["elapsed_ms"].as_string()), 3u);
}

TEST(BuildPhase, AFailedPhaseIsReportedAndItsErrorReturned) {
  // Starts as a success, so the error seen below must have come through `build_phase`.
  std::expected<void, PackageBuildError> result;
  const auto events = events_of([&] {
    result = build_phase("compile_kernels", []() -> std::expected<void, PackageBuildError> {
      ZUR_LOG(Info, "zur_codegen::kernel", "working");
      return std::unexpected(PackageBuildError::invalid("no kernels"));
    });
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PackageBuildError::invalid("no kernels"));
  // A failed phase still ends with an `INFO` event; its `success` field is what tells it apart.
  expect_phase_events(events, "compile_kernels", false);
}

}  // namespace
