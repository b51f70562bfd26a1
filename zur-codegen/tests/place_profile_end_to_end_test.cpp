// Placement profiles of gemm-smoke and mlp-smoke at 64 tiles and of
// gemm-smoke at 1,472 tiles: every placed shard lies in exactly one record at
// its address, records of one tile that are live at once never share a byte,
// and every tile shows its boot segment as image data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zur-codegen/tests/place_profile_smoke.hpp"
#include "zur-exchange/topology.hpp"

namespace place_profile_end_to_end_test {

namespace {

using namespace place_profile_test;
namespace profile = zur_codegen::place::profile;

struct SmokeCase {
  std::string name;
  std::uint16_t tiles;
};

std::string describe(const profile::Profile& p, const profile::Allocation& a) {
  return fmt::format("[{:#x}, {:#x}) {} steps {}..{} {}", a.start, a.end, profile::kind_name(a.kind), a.first, a.last,
                     zur_common::debug_string(p.labels.at(a.label)));
}

class PlaceProfileEndToEnd : public ::testing::TestWithParam<SmokeCase> {};

TEST_P(PlaceProfileEndToEnd, RecordsCoverEveryShardOnceWithoutOverlaps) {
  const Smoke* s = smoke(GetParam().name, GetParam().tiles);
  ASSERT_NE(s, nullptr);
  const profile::Profile& p = s->profile;
  ASSERT_EQ(p.tiles.size(), GetParam().tiles);
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  for (std::size_t t = 0; t < p.tiles.size(); ++t) {
    EXPECT_EQ(p.tiles[t].logical, t);
    EXPECT_EQ(p.tiles[t].physical, *topology.physical(static_cast<std::uint16_t>(t)));
  }

  // Where each shard is recorded: (tile, record) pairs.
  std::map<std::uint32_t, std::vector<std::pair<std::size_t, std::size_t>>> recorded;
  for (std::size_t t = 0; t < p.tiles.size(); ++t) {
    const auto& records = p.tiles[t].allocations;
    std::size_t boot = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const profile::Allocation& a = records[i];
      for (const auto shard : a.shards) recorded[shard.index].emplace_back(t, i);
      if (a.start == 0x4C010 && a.end == 0x4C018 && a.kind == profile::Kind::Support &&
          p.labels.at(a.label) == "Per-tile image data / host descriptors") {
        ++boot;
      }
      for (std::size_t j = 0; j < i; ++j) {
        const profile::Allocation& b = records[j];
        const bool live_together = a.first <= b.last && b.first <= a.last;
        // Empty records (shards without storage on this tile) share no byte.
        const bool overlapping = a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end;
        EXPECT_FALSE(live_together && overlapping) << "tile " << t << ": " << describe(p, b) << " and " << describe(p, a);
      }
    }
    EXPECT_EQ(boot, 1u) << "tile " << t;
  }
  std::size_t placed = 0;
  for (const auto& [shard, address] : s->placed->placement.addresses) {
    const auto& where = recorded[shard.index];
    ASSERT_EQ(where.size(), 1u) << "shard " << shard.index;
    const auto& [tile, index] = where.front();
    EXPECT_EQ(tile, s->placed->program.graph->values[shard.index].tile);
    EXPECT_EQ(p.tiles[tile].allocations[index].start, address) << "shard " << shard.index;
    ++placed;
  }
  EXPECT_GT(placed, 0u);
  EXPECT_EQ(recorded.size(), placed) << "records name only placed shards";
}

INSTANTIATE_TEST_SUITE_P(Smoke, PlaceProfileEndToEnd,
                         ::testing::Values(SmokeCase{"gemm-smoke", 64}, SmokeCase{"mlp-smoke", 64},
                                           SmokeCase{"gemm-smoke", 1472}),
                         [](const auto& info) {
                           std::string name = info.param.name + std::to_string(info.param.tiles);
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace

}  // namespace place_profile_end_to_end_test
