// Placing with deferred checks and retrying incrementally: whatever the
// deferred placement gives stands unless it failed to align, and then the
// incremental placement's outcome is returned between the two INFO events.
// A phase of more than 1,000 transfers starts the incremental placement
// beside the deferred one and stops it when the deferred outcome stands; a
// smaller phase never starts it then.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "zur-codegen/exchange/instruction_alignment_retry.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_instruction_alignment_retry_test {

namespace {

using namespace zur_codegen::exchange;

// An empty schedule told apart by its horizon.
MaterializedSchedule marked(std::uint32_t horizon) {
  MaterializedSchedule schedule(2, {});
  schedule.horizon = horizon;
  return schedule;
}

const ExchangeLoweringError kMisaligned =
    ExchangeLoweringError::exchange(zur_exchange::ExchangeError::schedule("SENDPICP instruction alignment"));
const ExchangeLoweringError kOther =
    ExchangeLoweringError::exchange(zur_exchange::ExchangeError::schedule("receive offset overflow"));

TEST(ExchangeInstructionAlignmentRetry, DeferredOutcomeStandsUnlessItFailedToAlign) {
  struct Case {
    const char* name;
    std::optional<ExchangeLoweringError> deferred_error;
    bool retryable;
    // Horizon of the schedule returned, or the error returned.
    std::optional<std::uint32_t> horizon;
    std::optional<ExchangeLoweringError> error;
    bool retried;
  };
  const Case cases[] = {
      {"deferred encodes", std::nullopt, true, 1, std::nullopt, false},
      {"other failure", kOther, true, std::nullopt, kOther, false},
      {"misaligned, not retryable", kMisaligned, false, std::nullopt, kMisaligned, false},
      {"misaligned", kMisaligned, true, 2, std::nullopt, true},
  };
  for (const std::size_t transfers : {std::size_t{3}, std::size_t{1000}, std::size_t{1001}, std::size_t{540224}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << transfers << " transfers");
      std::atomic<int> incremental_runs{0};
      std::atomic<bool> stopped{false};
      std::optional<ScheduleResult> result;
      const auto events = schedule_test::events_of("info", [&] {
        result = place_with_incremental_retry(
            transfers,
            [&] {
              return c.deferred_error ? DeferredPlacement{std::unexpected(*c.deferred_error), c.retryable}
                                      : DeferredPlacement{marked(1), c.retryable};
            },
            [&](std::stop_token stop) -> ScheduleResult {
              ++incremental_runs;
              if (!c.retried) {
                // Wait to be stopped, as a long placement would be.
                for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                stopped = stop.stop_requested();
                return std::unexpected(ExchangeLoweringError::invariant("placement stopped"));
              }
              return marked(2);
            });
      });
      ASSERT_TRUE(result.has_value());
      if (c.horizon) {
        ASSERT_TRUE(result->has_value()) << result->error().message();
        EXPECT_EQ((*result)->horizon, *c.horizon);
      } else {
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error(), *c.error);
      }
      const bool beside = transfers > 1000;
      EXPECT_EQ(incremental_runs.load(), c.retried || beside ? 1 : 0);
      if (beside && !c.retried) {
        EXPECT_TRUE(stopped.load());
      }
      if (!c.retried) {
        EXPECT_TRUE(events.empty()) << events.front();
        continue;
      }
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0],
                "INFO zur_codegen::exchange: retrying exchange schedule with incremental instruction-alignment "
                "validation transfers=" +
                    std::to_string(transfers));
      EXPECT_TRUE(events[1].starts_with(
          "INFO zur_codegen::exchange: finished incremental instruction-alignment validation transfers=" +
          std::to_string(transfers) + " elapsed_ms="))
          << events[1];
      EXPECT_TRUE(events[1].ends_with(" success=true")) << events[1];
    }
  }
}

}  // namespace

}  // namespace exchange_instruction_alignment_retry_test
