// "--timeout-seconds" as a wait: small values are exact, and every value the
// clocks cannot hold saturates at a limit that can still be added to the
// current time, so a huge value never turns into a deadline in the past.
#include "quorvel/run_timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace run_timeout_test {

namespace {

using namespace std::chrono_literals;
using quorvel::kLongestRunTimeout;
using quorvel::run_timeout;

constexpr std::uint64_t kLongestSeconds = 36525ull * 24 * 3600;

TEST(RunTimeout, SmallValuesAreExactAndHugeOnesSaturate) {
  struct Case {
    std::uint64_t seconds;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {0, 0ns},
      {10, 10s},
      {kLongestSeconds - 1, std::chrono::seconds(kLongestSeconds - 1)},
      {kLongestSeconds, kLongestRunTimeout},
      // Larger than the nanosecond clock can hold, as signed seconds, and as a
      // u64.
      {9223372036854775, kLongestRunTimeout},
      {9223372036854775807, kLongestRunTimeout},
      {std::numeric_limits<std::uint64_t>::max(), kLongestRunTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(run_timeout(c.seconds), c.expected);
  }
}

TEST(RunTimeout, TheLongestWaitEndsInTheFarFutureOfEveryClock) {
  const auto steady = std::chrono::steady_clock::now();
  EXPECT_GT(steady + run_timeout(std::numeric_limits<std::uint64_t>::max()),
            steady + std::chrono::hours(24 * 365 * 50));
  const auto system = std::chrono::system_clock::now();
  EXPECT_GT(system + run_timeout(std::numeric_limits<std::uint64_t>::max()),
            system + std::chrono::hours(24 * 365 * 50));
}

}  // namespace

}  // namespace run_timeout_test
