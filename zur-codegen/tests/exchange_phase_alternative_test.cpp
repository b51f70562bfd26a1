// A phase's alternative schedule runs inside the caller's log spans and
// placement-progress scope whether it is raced beside the caller or run in
// turn, so that its events and progress read as the phase's own.
#include "zur-codegen/exchange/phase_alternative.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "zur-codegen/exchange/placement_progress.hpp"
#include "zur-common/log.hpp"

namespace exchange_phase_alternative_test {

namespace {

using namespace zur_codegen::exchange;

TEST(ExchangePhaseAlternative, RunsInTheCallersSpansAndProgressScope) {
  const zur_common::log::ScopedSpan span("phase_alternative_test");
  const PlacementProgress progress(7);
  const zur_common::log::SpanContext spans = zur_common::log::SpanContext::current();
  const std::shared_ptr<PlacementProgress::Phase> phase = PlacementProgress::current();
  ASSERT_NE(phase, nullptr);

  for (const bool race : {false, true}) {
    bool same_spans = false;
    std::shared_ptr<PlacementProgress::Phase> seen;
    std::thread::id ran_on;
    auto alternative = phase_alternative(race, [&](std::stop_token) {
      same_spans = zur_common::log::SpanContext::current() == spans;
      seen = PlacementProgress::current();
      ran_on = std::this_thread::get_id();
      return 1;
    });
    EXPECT_EQ(alternative.take(), 1);
    EXPECT_TRUE(same_spans) << "race " << race;
    EXPECT_EQ(seen, phase) << "race " << race;
    EXPECT_EQ(ran_on != std::this_thread::get_id(), race);
    // The caller's own scope is left as it was.
    EXPECT_EQ(PlacementProgress::current(), phase);
  }
}

}  // namespace

}  // namespace exchange_phase_alternative_test
