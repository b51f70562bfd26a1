// The fabric's own latency and direction against the exchange encoder's, which
// timed every row the fabric runs: they must agree on every ordered pair of
// Z600 tiles, or captured words land a cycle off.
#include "zur-sim/device/fabric/latency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zur-exchange/topology.hpp"

namespace zur_sim::device::fabric {
namespace {

// Both calls must yield iterators into the same range; the copy lets the ids outlive the local
// topology.
std::vector<std::uint16_t> z600_physical_ids() {
  const auto topology = zur_exchange::Topology::z600();
  return {topology.physical_ids().begin(), topology.physical_ids().end()};
}

// Mismatches are counted rather than asserted per pair, so a broad disagreement over the 1472 *
// 1472 = 2,166,784 pairs gives one failure per check.
TEST(FabricLatency, MatchesTheEncoderOverEveryOrderedZ600Pair) {
  const std::vector<std::uint16_t> ids = z600_physical_ids();
  ASSERT_EQ(ids.size(), 1472u);
  std::int64_t latency_mismatches = 0;
  std::int64_t direction_mismatches = 0;
  // The seeds lie outside the expected -78 to 112, so the first pair of distinct tiles replaces
  // both.
  std::int32_t lowest = 1000;
  std::int32_t highest = -1000;
  for (const std::uint16_t a : ids) {
    for (const std::uint16_t b : ids) {
      const std::int32_t latency = time_to_mux(a, b);
      latency_mismatches += latency != zur_exchange::time_to_mux(a, b);
      direction_mismatches += direction(a, b) != zur_exchange::direction(a, b);
      // A tile paired with itself is still compared above but does not count towards the extremes.
      if (a != b) {
        lowest = std::min(lowest, latency);
        highest = std::max(highest, latency);
      }
    }
  }
  EXPECT_EQ(latency_mismatches, 0);
  EXPECT_EQ(direction_mismatches, 0);
  // Fixed bounds also catch a shift made in both implementations alike, which the mismatch counts
  // cannot see.
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

TEST(FabricLatency, KnownPairs) {
  struct Case {
    std::uint16_t sender, receiver;
    std::int32_t latency;
    std::uint8_t direction;
  };
  // Order matters: 0x01C to 0x000 takes 46 with direction 2, the reverse -22 with direction 1.
  for (const Case& c : {Case{0x000, 0x002, -28, 1}, Case{0x002, 0x000, -29, 1}, Case{0x000, 0x040, -31, 1},
                        Case{0x01C, 0x000, 46, 2}, Case{0x000, 0x01C, -22, 1}, Case{0x5A0, 0x000, 112, 2},
                        Case{0x000, 0x000, -29, 1}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.sender << " -> " << c.receiver);
    EXPECT_EQ(time_to_mux(c.sender, c.receiver), c.latency);
    EXPECT_EQ(direction(c.sender, c.receiver), c.direction);
  }
}

}  // namespace
}  // namespace zur_sim::device::fabric
