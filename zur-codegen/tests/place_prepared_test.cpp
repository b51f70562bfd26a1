// A program prepared once and placed many times against placing it the
// plain way: the gemm-smoke and mlp-smoke programs at 64 tiles, placed from
// one preparation at several offsets and into two sets of usable ranges, on
// 8 threads, each equal to a one-thread reference that analyses the program,
// places its tiles one after another with place_tile and fills the map tile
// by tile. The analysis itself, whose maps are built on separate tasks, is
// the same on 1 and 8 threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-codegen/place/place_tile.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/place/prepared_placement.hpp"
#include "zur-codegen/place/tile_share.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace place_prepared_test {

namespace {

using namespace zur_codegen;
using place::Placement;
using place::PlacementError;
using Ranges = std::vector<memory::AddressRange>;

const Ranges kBuildRanges = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};
// Without the host exchange aperture and with a lower ceiling, so that the
// tiles pack tighter than on the build's ranges.
const Ranges kNarrowRanges = {{0x586E0, 0xC0000}};
constexpr std::uint32_t kOffsets[] = {0, 0x1000, 0x4000, 0x7000};

// Every tile in order on the calling thread, the addresses merged tile by tile.
std::expected<Placement, PlacementError> sequential_placement(const low::LowProgram& program, const Ranges& usable,
                                                              std::uint32_t offset) {
  return place_test::in_arena(1, [&]() -> std::expected<Placement, PlacementError> {
    const auto analysis = place::analyze_allocations(program);
    if (!analysis) return std::unexpected(analysis.error());
    const auto shares = place::split_by_tile(*program.graph, *analysis);
    Placement placement;
    placement.free_ranges.resize(shares.size());
    for (std::size_t tile = 0; tile < shares.size(); ++tile) {
      auto placed = place::place_tile(program, *analysis, shares[tile], usable, offset, tile);
      if (!placed) return std::unexpected(placed.error());
      for (const auto& [shard, address] : placed->addresses) placement.addresses.insert_or_assign(shard, address);
      placement.free_ranges[placed->tile] = std::move(placed->free_ranges);
    }
    return placement;
  });
}

struct PreparedCase {
  std::string name;
  exchange_smoke::Workload workload;
};

class PlacePrepared : public ::testing::TestWithParam<PreparedCase> {};

TEST_P(PlacePrepared, PlacesLikeTheSequentialReferenceAtEveryOffsetAndRange) {
  const low::LowProgram& program = exchange_smoke::lowered(GetParam().workload, 64);
  const auto prepared = place_test::in_arena(8, [&] { return place::prepare_placement(program); });
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();

  bool some_placed = false;
  for (const Ranges* usable : {&kBuildRanges, &kNarrowRanges}) {
    for (const std::uint32_t offset : kOffsets) {
      SCOPED_TRACE(::testing::Message() << zur_common::debug_string(*usable) << " offset " << std::hex << offset);
      const auto reference = sequential_placement(program, *usable, offset);
      const auto reused =
          place_test::in_arena(8, [&] { return place::place_prepared(program, *prepared, *usable, offset); });
      ASSERT_EQ(reused, reference);
      ASSERT_EQ(place_test::in_arena(8, [&] { return place::place_with_offset(program, *usable, offset); }),
                reference);
      some_placed = some_placed || reference.has_value();
    }
  }
  EXPECT_TRUE(some_placed);
  // Placing never changes the preparation.
  const auto again = place_test::in_arena(1, [&] { return place::prepare_placement(program); });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->analysis, prepared->analysis);
  EXPECT_EQ(again->tiles, prepared->tiles);
}

TEST_P(PlacePrepared, AnalysisIgnoresThreadCount) {
  const low::LowProgram& program = exchange_smoke::lowered(GetParam().workload, 64);
  const auto one = place_test::in_arena(1, [&] { return place::analyze_allocations(program); });
  const auto eight = place_test::in_arena(8, [&] { return place::analyze_allocations(program); });
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one, eight);
  EXPECT_FALSE(one->lifetimes.empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, PlacePrepared,
                         ::testing::Values(PreparedCase{"gemm64", exchange_smoke::Workload::Gemm},
                                           PreparedCase{"mlp64", exchange_smoke::Workload::Mlp}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace place_prepared_test
