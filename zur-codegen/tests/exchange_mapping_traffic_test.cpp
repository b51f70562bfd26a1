// The mapping traffic model: resource numbering and loads of a phase, and
// how a mapping that completes physical pairs lowers a phase's score.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "exchange_fixture.hpp"
#include "zur-codegen/exchange/traffic/mapping_traffic.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_mapping_traffic_test {

namespace {

using namespace zur_codegen::exchange;
using namespace zur_codegen::exchange::traffic;

using schedule_test::transfer;

MappingTraffic traffic_of(std::vector<std::vector<PendingTransfer>> phases, std::uint16_t tiles = 4) {
  MappingTraffic traffic;
  traffic.tile_count = tiles;
  for (const auto& transfers : phases) traffic.phases.emplace_back(transfers, tiles);
  return traffic;
}

const std::vector<std::uint16_t> kIdentity = {0, 1, 2, 3};

TEST(ExchangeMappingTraffic, EmptyPhaseScoresZeroAndCostsTheFixedCycles) {
  const MappingTraffic traffic = traffic_of({{}});
  EXPECT_EQ(traffic.phases[0].loads, std::vector<std::uint64_t>(8, 0));
  const auto scores = traffic.phase_scores(kIdentity);
  EXPECT_EQ(scores, (std::vector<MappingScore>{{0, 0}}));
  EXPECT_EQ(MappingTraffic::phase_cycles(scores), std::vector<std::uint64_t>{600});
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(MappingTraffic::phase_cycles({{top - 599, 0}, {top - 600, 0}}), (std::vector<std::uint64_t>{top, top}));
}

TEST(ExchangeMappingTraffic, ResourcesArePortsThenElementsInOrderOfFirstUse) {
  // Tile 0 multicasts 4 words; tile 1 then sends from the element it received
  // into, and sends twice to one tile.
  const std::vector<PendingTransfer> transfers = {transfer(0, 0x60000, {{1, 0x61000}, {2, 0x61000}}, 4),
                                                 transfer(1, 0x61000, {{3, 0x64000}, {3, 0x68000}}, 3)};
  const MappingPhase phase(transfers, 4);
  // Ports 0..8; (0, e24) 8; (1, e24) 9; (2, e24) 10; (3, e25) 11; (3, e26) 12.
  EXPECT_EQ(phase.loads, (std::vector<std::uint64_t>{4, 3, 0, 0, 0, 4, 4, 6, 4, 7, 4, 3, 3}));
  EXPECT_EQ(phase.maximum_load, 7u);
  // Ports: sum 21, squares 16 + 9 + 16 + 16 + 36 = 93.
  EXPECT_EQ(phase.load_concentration, static_cast<unsigned __int128>(93 / 21));
  // The second moves an odd word count.
  ASSERT_EQ(phase.pairable.size(), 1u);
  EXPECT_EQ(phase.pairable[0].resources, (std::vector<std::uint32_t>{0, 8, 9, 10, 5, 6}));
}

TEST(ExchangeMappingTraffic, PairingCountsOnlyWhenTheMappingCompletesEveryPair) {
  // 8 words from tile 0 to tiles 2 and 3: paired when their positions differ
  // only in bit 0 and the source's partner position is a tile.
  const MappingTraffic traffic = traffic_of({{transfer(0, 0x60000, {{2, 0x61000}, {3, 0x61000}}, 8)}});
  ASSERT_EQ(traffic.phases[0].pairable.size(), 1u);
  const MappingScore base{8, 8};  // ports 8, 8, 8
  EXPECT_EQ(traffic.phases[0].maximum_load, base.first);
  // Every resource carries 4, as does the sending port of tile 1.
  EXPECT_EQ(traffic.phase_scores(kIdentity), (std::vector<MappingScore>{{4, 4}}));
  // Tiles 1 and 2 swapped: tile 2's partner position holds tile 0.
  EXPECT_EQ(traffic.phase_scores(std::vector<std::uint16_t>{0, 2, 1, 3}), std::vector<MappingScore>{base});

  // One destination cannot bring its partner under a bijection.
  const MappingTraffic point = traffic_of({{transfer(0, 0x60000, {{2, 0x61000}}, 8)}});
  ASSERT_EQ(point.phases[0].pairable.size(), 1u);
  EXPECT_EQ(point.phase_scores(kIdentity)[0], (MappingScore{8, 8}));
}

TEST(ExchangeMappingTraffic, OnlyEvenEightAlignedTransfersArePairable) {
  for (const PendingTransfer& t : {transfer(0, 0x60000, {{2, 0x61000}, {3, 0x61000}}, 7),
                                   transfer(0, 0x60004, {{2, 0x61000}, {3, 0x61000}}, 8),
                                   transfer(0, 0x60000, {{2, 0x61000}, {3, 0x61004}}, 8)}) {
    EXPECT_TRUE(MappingPhase(std::vector{t}, 4).pairable.empty()) << t.words;
  }
}

TEST(ExchangeMappingTraffic, PairingThatDoesNotStrictlyHelpKeepsTheBaseScore) {
  // Tile 1 already carries the heaviest send; pairing tile 0's multicast
  // would add 4 words to tile 1's port and raise the maximum.
  const MappingTraffic traffic =
      traffic_of({{transfer(1, 0x60000, {{0, 0x70000}}, 1001), transfer(0, 0x60000, {{2, 0x61000}, {3, 0x61000}}, 8)}});
  const MappingPhase& phase = traffic.phases[0];
  EXPECT_EQ(phase.maximum_load, 1001u);
  EXPECT_EQ(traffic.phase_scores(kIdentity)[0], (MappingScore{phase.maximum_load, phase.load_concentration}));
}

TEST(ExchangeMappingTraffic, ConcentrationUsesWideArithmetic) {
  const std::uint64_t big = std::uint64_t{1} << 40;
  EXPECT_EQ(port_concentration(std::vector<std::uint64_t>{big, big, 0, 0, 99}, 2), static_cast<unsigned __int128>(big));
  EXPECT_EQ(port_concentration(std::vector<std::uint64_t>{0, 0}, 1), 0u);
}

TEST(ExchangeMappingTraffic, ProgramPhasesArePreparedCoalescedAndSorted) {
  exchange_fixture::ProgramBuilder b(4);
  const std::uint32_t source = b.bytes(0, 64, 0x60000);
  const std::uint32_t low = b.bytes(3, 64, 0x61000);
  const std::uint32_t high = b.bytes(2, 64, 0x61000);
  // Two halves to tiles 3 and 2, in that order: one coalesced transfer.
  b.phase({b.exchange(b.byte_range(source, 0, 32), {b.byte_range(low, 0, 32), b.byte_range(high, 0, 32)}),
           b.exchange(b.byte_range(source, 32, 64), {b.byte_range(low, 32, 64), b.byte_range(high, 32, 64)})});
  b.phase({});

  const auto traffic = MappingTraffic::create(b.program(), b.placement());
  ASSERT_TRUE(traffic.has_value()) << traffic.error().message();
  ASSERT_EQ(traffic->phases.size(), 2u);
  ASSERT_EQ(traffic->phases[0].pairable.size(), 1u);
  const MappingTransfer& t = traffic->phases[0].pairable[0];
  EXPECT_EQ(t.words, 16u);
  EXPECT_EQ(t.destinations, (std::vector<TransferDestination>{{2, 0x61000}, {3, 0x61000}}));
  EXPECT_EQ(traffic->phase_scores(kIdentity), (std::vector<MappingScore>{{8, 8}, {0, 0}}));

  b.unplace(high);
  const auto unplaced = MappingTraffic::create(b.program(), b.placement());
  ASSERT_FALSE(unplaced.has_value());
  EXPECT_EQ(unplaced.error().message(), "exchange refers to an unplaced shard");
}

}  // namespace

}  // namespace exchange_mapping_traffic_test
