/*
 * Checks the tile numbering and the timing between tiles that the exchange shapes build on. A
 * topology maps logical numbers, which are positions in its list, to physical ids; latency and
 * direction are computed from physical ids alone, while partner lookups start from logical numbers
 * and depend on which ids the list holds. The tests mix fixed values with sweeps over the whole
 * Z600 list.
 */
#include "zur-exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

using zur_exchange::direction;
using zur_exchange::ExchangeError;
using zur_exchange::time_to_mux;
using zur_exchange::Topology;

TEST(Topology, Z600IsAPermutationOfAllPhysicalIds) {
  const Topology z600 = Topology::z600();
  ASSERT_EQ(z600.tile_count(), 1472u);
  std::vector<std::uint16_t> sorted(z600.physical_ids().begin(), z600.physical_ids().end());
  std::sort(sorted.begin(), sorted.end());
  // After sorting, each id must equal its index, which rules out gaps, repeats and ids past 1471
  // in one pass.
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);

  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  const Case cases[] = {{0, 0x000},   {1, 0x002},   {2, 0x040},    {45, 0x582},
                        {46, 0x581},  {47, 0x583},  {1470, 0x03D}, {1471, 0x03F}};
  for (const Case& c : cases) EXPECT_EQ(z600.physical(c.logical), c.physical) << c.logical;
  EXPECT_EQ(z600.physical(1472), std::nullopt);
}

TEST(Topology, LatencyAndDirectionOfKnownPairs) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::int32_t latency;
    std::optional<std::uint8_t> direction;  // given where the lateral offset is known
  };
  // Argument order matters: 0x000 to 0x002 takes -28, the way back -29. Latencies are signed, and
  // a tile paired with itself still has one.
  const Case cases[] = {
      {0x000, 0x002, -28, 1},           {0x002, 0x000, -29, 1},           {0x000, 0x040, -31, std::nullopt},
      {0x03F, 0x000, -13, std::nullopt}, {0x01C, 0x000, 46, 2},            {0x000, 0x01C, -22, 1},
      {0x5A0, 0x000, 112, std::nullopt}, {0x001, 0x584, -78, std::nullopt}, {0x000, 0x000, -29, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_to_mux(c.sender, c.receiver), c.latency) << c.sender << " -> " << c.receiver;
    if (c.direction) {
      EXPECT_EQ(direction(c.sender, c.receiver), *c.direction) << c.sender << " -> " << c.receiver;
    }
  }
}

TEST(Topology, LatencyOverAllDistinctZ600PairsSpansMinus78To112) {
  const Topology z600 = Topology::z600();
  std::int32_t lo = std::numeric_limits<std::int32_t>::max();
  std::int32_t hi = std::numeric_limits<std::int32_t>::min();
  for (std::uint16_t a : z600.physical_ids()) {
    for (std::uint16_t b : z600.physical_ids()) {
      // Self pairs stay out of the range; the bounds are reached by 0x001 to 0x584 at -78 and
      // 0x5A0 to 0x000 at 112.
      if (a == b) continue;
      const std::int32_t t = time_to_mux(a, b);
      lo = std::min(lo, t);
      hi = std::max(hi, t);
      const std::uint8_t d = direction(a, b);
      ASSERT_TRUE(d == 1 || d == 2);
    }
  }
  EXPECT_EQ(lo, -78);
  EXPECT_EQ(hi, 112);
}

TEST(Topology, CreateRefusesEmptyAndRepeatedLists) {
  EXPECT_EQ(Topology::create({}).error(), ExchangeError::receiver_set());
  // The repeated ids are not neighbours, so comparing adjacent entries would miss them.
  EXPECT_EQ(Topology::create({5, 7, 5}).error(), ExchangeError::receiver_set());
  EXPECT_EQ(Topology::create({5, 7, 5}).error().message(), "invalid multicast receiver set");
  // Ids are not compared against any range.
  auto t = Topology::create({9000, 3, 1});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tile_count(), 3u);
  // The list keeps its given order: logical 0 is the first entry, not the smallest id.
  EXPECT_EQ(t->physical(0), 9000);
}

TEST(Topology, PairedLogicalFindsThePhysicalPartner) {
  const Topology z600 = Topology::z600();
  for (std::uint16_t k = 0; k < 736; ++k) {
    ASSERT_EQ(z600.paired_logical(2 * k), 2 * k + 1);
    ASSERT_EQ(z600.paired_logical(2 * k + 1), 2 * k);
  }
  EXPECT_EQ(z600.paired_logical(1472).error(), ExchangeError::tile(1472));

  // Partners are found by physical id, wherever they stand: 0x000 at position 0 pairs with 0x002
  // at position 2, and 0x042 at 3 with 0x040 at 1. The partner of 0x080 is not in the list, so the
  // error names the tile asked about.
  auto partial = Topology::create({0x000, 0x040, 0x002, 0x042, 0x080});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->paired_logical(0), 2);
  EXPECT_EQ(partial->paired_logical(3), 1);
  EXPECT_EQ(partial->paired_logical(4).error(), ExchangeError::tile(4));
}

TEST(Topology, PairedReceiverIsEarlyComparesWithThePartner) {
  const Topology z600 = Topology::z600();
  // Sender logical 2 (0x040); receivers logical 0 (0x000) and 1 (0x002).
  const bool early0 = time_to_mux(0x040, 0x000) < time_to_mux(0x040, 0x002);
  EXPECT_EQ(z600.paired_receiver_is_early(0, 2), early0);
  // The two answers must be opposite, which relies on the two latencies differing; with a tie
  // neither tile would be earlier.
  EXPECT_EQ(z600.paired_receiver_is_early(1, 2), !early0);
  // With both numbers out of range the receiver, the first argument, is reported.
  EXPECT_EQ(z600.paired_receiver_is_early(2000, 3000).error(), ExchangeError::tile(2000));
  EXPECT_EQ(z600.paired_receiver_is_early(0, 3000).error(), ExchangeError::tile(3000));
}

}  // namespace
