// The placement entry: its argument checks, the merge of the tiles, the
// error of several failing tiles, and its progress event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace place_entry_test {

namespace {

using namespace place_test;
using zur_codegen::memory::AddressRange;
using zur_codegen::place::place_with_offset;
using zur_codegen::place::Placement;
using zur_codegen::place::PlacementError;

using Ranges = std::vector<AddressRange>;
// The first range is the aperture and the second the data range; the 0x6E0 bytes between them
// belong to neither.
const Ranges BUILD_RANGES = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};

// Two tiles, each with a kernel over two shards; tile 1 also receives a shard
// from tile 0.
GraphBuilder two_tiles() {
  GraphBuilder b(2);
  // Shard ids follow the order of creation, so a, x, c and y are ids 0 to 3. The tests below rely
  // on that, for example on id(2) being the interleaved shard.
  const std::uint32_t a = b.shard(0, 0x100);
  const std::uint32_t x = b.shard(0, 0x100);
  const std::uint32_t c = b.shard(1, 0x200, INTERLEAVED);
  const std::uint32_t y = b.shard(1, 0x100);
  b.add(b.kernel(0, {a}, x));
  b.add(b.exchange({{x, {y}}}));
  b.add(b.kernel(1, {y}, c));
  return b;
}

TEST(PlaceEntry, OffsetUpTo0x7FFF) {
  const auto program = two_tiles().lower();
  const auto placed = place_with_offset(program, BUILD_RANGES, 0x7FFF);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->addresses.at(id(2)), 0x88000u) << "0x80000 + 0x7FFF rounded up to the alignment of 8";
  EXPECT_EQ(place_with_offset(program, BUILD_RANGES, 0x8000), std::unexpected(PlacementError::overflow()));
}

TEST(PlaceEntry, UsableRangesAreCheckedBeforeTheAnalysis) {
  GraphBuilder bad = two_tiles();
  // The alias points at shard 99, which does not exist, so no case can end in a placement. A
  // usable list that passes its own check reaches the analysis and yields invalid_alias(99); a
  // list that fails it stops earlier with the out-of-memory error for 0 bytes. The error alone
  // thus tells how far the call got.
  bad.shard(0, 4, STANDARD, {lg::ShardDefinition::Alias{id(99)}});
  const auto program = bad.lower();
  const PlacementError refused = PlacementError::out_of_memory(0, STANDARD, 0);
  struct Case {
    const char* name;
    Ranges usable;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"build ranges", BUILD_RANGES, true},
      {"inside the data range", {{0x60000, 0x70000}}, true},
      {"touching", {{0x60000, 0x70000}, {0x70000, 0x78000}}, true},
      {"empty list", {}, true},
      {"the whole data range alone", {{0x586E0, 0xE7BB0}}, true},
      {"below the data range, not the aperture", {{0x50000, 0x586E0}}, false},
      {"part of the aperture", {{0x50000, 0x54000}}, false},
      {"below the aperture", {{0x40000, 0x48000}}, false},
      {"empty range", {{0x60000, 0x60000}}, false},
      {"inverted range", {{0x70000, 0x60000}}, false},
      {"past the data range", {{0x70000, 0xE8000}}, false},
      {"overlapping", {{0x60000, 0x70000}, {0x68000, 0x78000}}, false},
      {"descending", {{0x70000, 0x78000}, {0x60000, 0x70000}}, false},
      {"the aperture after the data range", {{0x586E0, 0xE7BB0}, {0x50000, 0x58000}}, false},
  };
  for (const Case& c : cases) {
    const auto placed = place_with_offset(program, c.usable, 0);
    ASSERT_FALSE(placed.has_value()) << c.name;
    EXPECT_EQ(placed.error(), c.valid ? PlacementError::invalid_alias(99) : refused) << c.name;
  }
  EXPECT_EQ(refused.message(), "tile 0 has insufficient Zur21Standard SRAM for 0 bytes");
}

TEST(PlaceEntry, MergesEveryTile) {
  const auto program = two_tiles().lower();
  const auto placed = place_with_offset(program, BUILD_RANGES, 0x1000);
  ASSERT_TRUE(placed.has_value());
  // Each tile has its own memory, so shards 0 and 3 both start at 0x50000. Shard 2 takes 0x200
  // bytes from 0x80000 + 0x1000 = 0x81000, which splits tile 1's free memory at 0x81000 and
  // 0x81200; tile 0 uses the aperture alone, so its data range stays whole.
  const Placement expected{
      {{id(0), 0x50000}, {id(1), 0x50100}, {id(2), 0x81000}, {id(3), 0x50000}},
      {{{0x586E0, 0xE7BB0}}, {{0x586E0, 0x81000}, {0x81200, 0xE7BB0}}},
  };
  EXPECT_EQ(zur_common::debug_string(*placed), zur_common::debug_string(expected));
}

TEST(PlaceEntry, OneTileWithoutShards) {
  GraphBuilder b(1);
  const auto placed = place_with_offset(b.lower(), BUILD_RANGES, 0);
  ASSERT_TRUE(placed.has_value());
  EXPECT_TRUE(placed->addresses.empty());
  // A tile with nothing to place still gets its entry, and the aperture is left out of it.
  EXPECT_EQ(placed->free_ranges, (std::vector<Ranges>{{{0x586E0, 0xE7BB0}}}));
}

TEST(PlaceEntry, UntouchedUnmaterialisedGroupsHaveNoAddress) {
  GraphBuilder b = two_tiles();
  const std::uint32_t ghost = b.shard(0, 0x100, STANDARD, {lg::ShardDefinition::Unmaterialized{}});
  // Unlike ghost, this one has an alias, and that is enough to give both of them an address.
  const std::uint32_t aliased = b.shard(1, 0x100, STANDARD, {lg::ShardDefinition::Unmaterialized{}});
  const std::uint32_t alias = b.alias(aliased);
  const std::uint32_t unused = b.shard(1, 0x100);
  const auto placed = place_with_offset(b.lower(), BUILD_RANGES, 0);
  ASSERT_TRUE(placed.has_value());
  EXPECT_FALSE(placed->addresses.contains(id(ghost)));
  EXPECT_EQ(placed->addresses.at(id(aliased)), placed->addresses.at(id(alias))) << "an unused alias is placed";
  EXPECT_TRUE(placed->addresses.contains(id(unused)));
  // Four shards from two_tiles plus aliased, alias and unused; ghost is the one left out.
  EXPECT_EQ(placed->addresses.size(), 7u);
}

TEST(PlaceEntry, TheLowestFailingTileDecidesForAnyThreadCount) {
  GraphBuilder b(8);
  for (std::uint16_t t = 0; t < 8; ++t) {
    // Sizes differ per tile, so the byte count in the error also identifies the tile: 0x1000 for
    // tile 0, 0x2000 for tile 1.
    const std::uint32_t s = b.shard(t, 0x1000 * (t + 1), t % 2 == 0 ? STANDARD : INTERLEAVED);
    b.add(b.kernel(t, {s}, s));
  }
  const auto program = b.lower();
  for (const int threads : {1, 8}) {
    EXPECT_EQ(in_arena(threads, [&] { return place_with_offset(program, {}, 0); }),
              std::unexpected(PlacementError::out_of_memory(0, STANDARD, 0x1000)))
        << threads;
    // Even tiles fit below 0x80000, the largest needing 0x7000 of 0x27920 bytes. Interleaved
    // storage needs addresses from 0x80000 up, so tiles 1, 3, 5 and 7 fail and the lowest of them
    // is reported.
    EXPECT_EQ(in_arena(threads, [&] { return place_with_offset(program, Ranges{{0x586E0, 0x80000}}, 0); }),
              std::unexpected(PlacementError::out_of_memory(1, INTERLEAVED, 0x2000)))
        << threads;
  }
}

TEST(PlaceEntry, LogsThePlacedStorage) {
  const auto program = two_tiles().lower();
  const auto events =
      events_of("off,zur_codegen::place=debug", [&] { ASSERT_TRUE(place_with_offset(program, BUILD_RANGES, 0)); });
  // One event covers the whole call, with totals over both tiles; only the elapsed time varies
  // between runs, so it alone is matched by a pattern.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], ::testing::MatchesRegex("DEBUG zur_codegen::place: placed tile storage tiles=2 "
                                                "shards=4 elapsed_us=[0-9]+"));
}

}  // namespace

}  // namespace place_entry_test
