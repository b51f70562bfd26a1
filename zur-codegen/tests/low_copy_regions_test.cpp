/*
 * Checks CopyRegions, which takes shards and a candidate list and answers which boxes of a
 * requested view are held and by which shard. Candidates with equal logical boxes form one region
 * with several holders. A request clips the regions to the view, and the memo is shared between
 * asking tiles, with the owner chosen per tile. Hand-written cases pin single rules with small
 * boxes; the last test compares random inputs with scan(), a plain second computation of the
 * answer. Ranges are half-open and written as start, logical end, physical end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <tuple>
#include <vector>

#include "low_panel_test_support.hpp"
#include "zur-codegen/low/expand/ownership/copy_regions.hpp"

namespace zur_codegen::low::expand::ownership {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the piece type; otherwise a failed matcher would not use this readable form.
void PrintTo(const OwnedPiece& piece, std::ostream* os) { *os << zur_common::debug_string(piece); }
}  // namespace zur_codegen::low::expand::ownership

namespace low_copy_regions_test {

namespace {

using namespace panel_test;
namespace ownership = zur_codegen::low::expand::ownership;
using ownership::CopyRegions;
using ownership::OwnedPiece;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<lg::BlockValueId> ids(std::vector<std::uint32_t> indices) {
  std::vector<lg::BlockValueId> out;
  for (const auto i : indices) out.push_back(lg::BlockValueId{i});
  return out;
}

lg::BlockValue part(std::uint32_t index, std::uint16_t tile, const std::vector<Range>& ranges) {
  return shard(index, f16_matrix(), {64, 32}, ranges, tile);
}

OwnedPiece piece(const std::vector<Range>& ranges, std::uint32_t shard_index) {
  return OwnedPiece{extents(ranges), lg::BlockValueId{shard_index}};
}

// Both shards hold the same box, so the answer differs only in its owner: tile 7 gets its own
// shard 1, and tile 5, which holds neither, falls back to shard 0 because it is listed first.
TEST(CopyRegions, AReplicaOnTheAskingTileWinsOverTheFirstListed) {
  const std::vector<lg::BlockValue> values = {part(0, 3, {{0, 64, 64}, {0, 32, 32}}),
                                              part(1, 7, {{0, 64, 64}, {0, 32, 32}})};
  CopyRegions regions(values, ids({0, 1}));
  const Extents view = extents({{8, 24, 24}, {0, 32, 32}});
  EXPECT_THAT(regions.intersections(view, 7), ElementsAre(piece({{8, 24, 24}, {0, 32, 32}}, 1)));
  EXPECT_THAT(regions.intersections(view, 5), ElementsAre(piece({{8, 24, 24}, {0, 32, 32}}, 0)));
  EXPECT_THAT(regions.intersections(view, 3), ElementsAre(piece({{8, 24, 24}, {0, 32, 32}}, 0)));
  // Listed the other way round, the tile-7 shard is the first one.
  CopyRegions reversed(values, ids({1, 0}));
  EXPECT_THAT(reversed.intersections(view, 5), ElementsAre(piece({{8, 24, 24}, {0, 32, 32}}, 1)));
}

TEST(CopyRegions, AViewAcrossRowBlocksIsClippedToEachBlock) {
  std::vector<lg::BlockValue> values;
  for (std::uint32_t b = 0; b < 4; ++b) {
    values.push_back(part(b, static_cast<std::uint16_t>(b), {{16 * b, 16 * b + 16, 16 * b + 16}, {0, 32, 32}}));
  }
  // The candidates are deliberately out of row order. The pieces expected below still come back by
  // ascending row, so their order does not depend on the listing.
  CopyRegions regions(values, ids({3, 1, 0, 2}));
  // Rows 20..40 meet block 1 (16..32) in 20..32 and block 2 (32..48) in 32..40. Tile 0 holds
  // neither block, so the owners are simply the holders.
  EXPECT_THAT(regions.intersections(extents({{20, 40, 40}, {4, 12, 12}}), 0),
              ElementsAre(piece({{20, 32, 32}, {4, 12, 12}}, 1), piece({{32, 40, 40}, {4, 12, 12}}, 2)));
  // A block that only touches the view gives nothing: rows 48..64 meet block 3 alone.
  EXPECT_THAT(regions.intersections(extents({{48, 64, 64}, {0, 32, 32}}), 0),
              ElementsAre(piece({{48, 64, 64}, {0, 32, 32}}, 3)));
  // The view starts at row 64, exactly where block 3 ends, and half-open ranges that touch share
  // no row.
  EXPECT_THAT(regions.intersections(extents({{64, 80, 80}, {0, 32, 32}}), 0), IsEmpty());
  // The rows match block 0, but the columns begin at 32 where every block ends; one empty axis is
  // enough to drop the box.
  EXPECT_THAT(regions.intersections(extents({{0, 16, 16}, {32, 40, 40}}), 0), IsEmpty());
}

TEST(CopyRegions, PaddingIsIgnored) {
  // Two shards that differ only in padding form one region.
  const std::vector<lg::BlockValue> values = {part(0, 1, {{0, 40, 48}, {0, 32, 32}}),
                                              part(1, 2, {{0, 40, 40}, {0, 32, 32}})};
  CopyRegions regions(values, ids({0, 1}));
  ASSERT_EQ(regions.regions().size(), 1u);
  // The region's box has its physical end pulled back to the logical end, 40 instead of the 48 of
  // shard 0.
  EXPECT_EQ(regions.regions()[0].first, extents({{0, 40, 40}, {0, 32, 32}}));
  // A padded request is answered with logical boxes and asks for the same view.
  EXPECT_THAT(regions.intersections(extents({{32, 40, 48}, {0, 32, 32}}), 2),
              ElementsAre(piece({{32, 40, 40}, {0, 32, 32}}, 1)));
  // The same rows asked without padding from the other tile: the owner changes to shard 0, while
  // the memo below still has one entry because the padding is not part of what tells views apart.
  EXPECT_THAT(regions.intersections(extents({{32, 40, 40}, {0, 32, 32}}), 1),
              ElementsAre(piece({{32, 40, 40}, {0, 32, 32}}, 0)));
  EXPECT_EQ(regions.memo().size(), 1u);
}

TEST(CopyRegions, OneViewAskedFromManyTilesIsComputedOnce) {
  const std::vector<lg::BlockValue> values = {part(0, 3, {{0, 32, 32}, {0, 32, 32}}),
                                              part(1, 7, {{0, 32, 32}, {0, 32, 32}}),
                                              part(2, 4, {{32, 64, 64}, {0, 32, 32}})};
  CopyRegions regions(values, ids({0, 1, 2}));
  const Extents view = extents({{16, 48, 48}, {0, 32, 32}});
  EXPECT_THAT(regions.intersections(view, 7),
              ElementsAre(piece({{16, 32, 32}, {0, 32, 32}}, 1), piece({{32, 48, 48}, {0, 32, 32}}, 2)));
  ASSERT_EQ(regions.memo().size(), 1u);
  // The address of the stored pieces serves as a witness: if the second request rebuilt the entry,
  // the size could still be 1 but the data would normally lie elsewhere.
  const auto* computed = regions.memo().begin()->second.data();
  EXPECT_THAT(regions.intersections(view, 3),
              ElementsAre(piece({{16, 32, 32}, {0, 32, 32}}, 0), piece({{32, 48, 48}, {0, 32, 32}}, 2)));
  ASSERT_EQ(regions.memo().size(), 1u);
  // Tile 3 got owner 0 where tile 7 got owner 1, yet the stored entry was left in place, so the
  // owner is settled per request and not in a separate entry per tile.
  EXPECT_EQ(regions.memo().begin()->second.data(), computed);
}

TEST(CopyRegions, OverlappingRegionsShareAPieceWithoutChangingTheirOwnOwners) {
  // The top rows on tile 1 and the left columns on tile 2 overlap in a corner.
  const std::vector<lg::BlockValue> values = {part(0, 1, {{0, 16, 16}, {0, 32, 32}}),
                                              part(1, 2, {{0, 32, 32}, {0, 16, 16}})};
  CopyRegions regions(values, ids({0, 1}));
  const Extents corner = extents({{0, 8, 8}, {0, 8, 8}});
  // Clipped to the corner, both regions give the identical box 0..8 by 0..8, so one piece comes
  // back and both shards count as its holders.
  EXPECT_THAT(regions.intersections(corner, 2), ElementsAre(piece({{0, 8, 8}, {0, 8, 8}}, 1)));
  EXPECT_THAT(regions.intersections(corner, 1), ElementsAre(piece({{0, 8, 8}, {0, 8, 8}}, 0)));
  // Tile 9 holds neither shard, so the first listed one answers.
  EXPECT_THAT(regions.intersections(corner, 9), ElementsAre(piece({{0, 8, 8}, {0, 8, 8}}, 0)));
  // Outside the corner each region still has its one holder.
  EXPECT_THAT(regions.intersections(extents({{20, 30, 30}, {0, 8, 8}}), 1),
              ElementsAre(piece({{20, 30, 30}, {0, 8, 8}}, 1)));
  // Columns 20..30 lie beyond shard 1, which ends at column 16, so tile 2 is given shard 0 even
  // though it was a holder of the corner. The earlier corner requests must not have added holders
  // to a region.
  EXPECT_THAT(regions.intersections(extents({{0, 8, 8}, {20, 30, 30}}), 2),
              ElementsAre(piece({{0, 8, 8}, {20, 30, 30}}, 0)));
  // A view over both regions gets one piece from each: they are different boxes.
  EXPECT_THAT(regions.intersections(extents({{8, 24, 24}, {8, 24, 24}}), 2),
              ElementsAre(piece({{8, 16, 16}, {8, 24, 24}}, 0), piece({{8, 24, 24}, {8, 16, 16}}, 1)));
}

TEST(CopyRegions, RegionsAreSortedAlongTheAxisWithTheMostDistinctStarts) {
  struct Case {
    std::vector<std::vector<Range>> boxes;
    // The expected sort axis, or nullopt when the regions have no common axis to sort by.
    std::optional<std::size_t> axis;
  };
  const std::vector<Case> cases = {
      // Three row starts against two column starts.
      {{{{0, 8, 8}, {0, 4, 4}}, {{8, 16, 16}, {0, 4, 4}}, {{16, 24, 24}, {4, 8, 8}}}, 0},
      {{{{0, 8, 8}, {0, 4, 4}}, {{0, 8, 8}, {4, 8, 8}}, {{8, 16, 16}, {8, 12, 12}}}, 1},
      // Two against two: the later axis.
      {{{{0, 8, 8}, {0, 4, 4}}, {{8, 16, 16}, {4, 8, 8}}}, 1},
      // One region: every axis has one start.
      {{{{0, 8, 8}, {0, 4, 4}, {0, 2, 2}}}, 2},
      // Regions of different ranks, or of rank 0, are not sorted.
      {{{{0, 8, 8}, {0, 4, 4}}, {{8, 16, 16}}}, std::nullopt},
      {{{}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<lg::BlockValue> values;
    for (std::uint32_t i = 0; i < c.boxes.size(); ++i) {
      // The shape has three axes whatever the rank of the box, since the cases go up to rank 3.
      // Shard i gets id i, which keeps ids and positions in step.
      values.push_back(shard(i, f16_matrix(), {64, 64, 64}, c.boxes[i]));
    }
    std::vector<lg::BlockValueId> candidates;
    for (const auto& value : values) candidates.push_back(value.id);
    CopyRegions regions(values, candidates);
    EXPECT_EQ(regions.axis(), c.axis) << ::testing::PrintToString(c.boxes.size());
    // Without an axis there is no order to check, and dereferencing the optional below would be
    // undefined.
    if (!c.axis) continue;
    for (std::size_t i = 1; i < regions.regions().size(); ++i) {
      EXPECT_LE(regions.regions()[i - 1].first[*c.axis].start, regions.regions()[i].first[*c.axis].start);
    }
  }
}

TEST(CopyRegions, RegionsOfAnotherRankAreNotConsulted) {
  const std::vector<lg::BlockValue> values = {part(0, 0, {{0, 32, 32}, {0, 32, 32}}), part(1, 1, {{0, 32, 32}})};
  CopyRegions regions(values, ids({0, 1}));
  // With ranks 2 and 1 mixed there is no sort axis, so the requests below have to be answered
  // without relying on one.
  EXPECT_EQ(regions.axis(), std::nullopt);
  EXPECT_THAT(regions.intersections(extents({{4, 8, 8}}), 0), ElementsAre(piece({{4, 8, 8}}, 1)));
  // Tile 1 holds shard 1, but that shard has rank 1 and cannot serve a rank 2 view, so the owner
  // is shard 0 on tile 0.
  EXPECT_THAT(regions.intersections(extents({{4, 8, 8}, {0, 4, 4}}), 1), ElementsAre(piece({{4, 8, 8}, {0, 4, 4}}, 0)));
}

// The answer by a scan of every candidate shard: the non-empty logical
// intersections of the view's rank, each owned by the earliest-listed shard
// on the tile among those meeting the view in that box, else by the
// earliest-listed of them.
std::vector<OwnedPiece> scan(const std::vector<lg::BlockValue>& values, const std::vector<lg::BlockValueId>& candidates,
                             const Extents& view, std::uint16_t tile) {
  // Keyed by box, so equal intersections of different shards gather into one entry, and the map's
  // ordering fixes the order of the pieces that intersections() has to reproduce.
  std::map<Extents, std::vector<std::tuple<std::size_t, lg::BlockValueId, std::uint16_t>>> boxes;
  // The position in the candidate list, not the id, decides who is earliest; a shard listed twice
  // simply appears with both positions.
  for (std::size_t p = 0; p < candidates.size(); ++p) {
    const lg::BlockValue& s = values[candidates[p].index];
    if (s.extents.size() != view.size()) continue;
    Extents box;
    bool empty = false;
    for (std::size_t a = 0; a < view.size(); ++a) {
      const std::uint32_t start = std::max(s.extents[a].start, view[a].start);
      const std::uint32_t end = std::min(s.extents[a].logical_end, view[a].logical_end);
      // Ranges that only touch have start equal to end and count as empty. Rows 0..16 against
      // 16..20 give start 16 and end 16.
      empty = empty || start >= end;
      box.push_back(ShardExtent{s.extents[a].axis, start, end, end});
    }
    if (!empty) boxes[box].emplace_back(p, s.id, s.tile);
  }
  std::vector<OwnedPiece> out;
  for (const auto& [box, holders] : boxes) {
    std::optional<std::pair<std::size_t, lg::BlockValueId>> any;
    std::optional<std::pair<std::size_t, lg::BlockValueId>> local;
    for (const auto& [p, id, t] : holders) {
      const std::pair<std::size_t, lg::BlockValueId> rank{p, id};
      if (!any || rank < *any) any = rank;
      if (t == tile && (!local || rank < *local)) local = rank;
    }
    // A box enters the map together with a holder, so `any` is set here even when no holder is on
    // the asking tile.
    out.push_back(OwnedPiece{box, (local ? *local : *any).second});
  }
  return out;
}

TEST(CopyRegions, IntersectionsMatchAScanOfEveryShard) {
  // The fixed seed repeats the same generator output on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(3);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const auto random_box = [&](std::size_t rank, bool padded) {
    std::vector<Range> ranges;
    for (std::size_t a = 0; a < rank; ++a) {
      // Starts reach 23 and lengths 12, so logical ends stay at or below 35 and padded ones at or
      // below 38, inside the 64 of the shape. The added 1 keeps a box from being empty.
      const std::uint32_t start = pick(24);
      const std::uint32_t end = start + 1 + pick(12);
      ranges.push_back(Range{start, end, end + (padded ? pick(4) : 0)});
    }
    return ranges;
  };
  for (int round = 0; round < 300; ++round) {
    const std::size_t rank = 1 + pick(3);
    const bool mixed = pick(6) == 0;
    std::vector<lg::BlockValue> values;
    const std::uint32_t count = 1 + pick(12);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Often a replica (possibly with other padding) of an earlier shard.
      std::vector<Range> ranges;
      // The test on i comes first because pick(0) would divide by zero.
      if (i > 0 && pick(3) == 0) {
        for (const ShardExtent& e : values[pick(i)].extents) {
          ranges.push_back(Range{e.start, e.logical_end, e.logical_end + pick(3)});
        }
      } else {
        // In a mixed round some shards get one more axis. The rank is at most 3, so four axes
        // suffice in the shape below.
        ranges = random_box(mixed && pick(2) == 0 ? rank + 1 : rank, true);
      }
      values.push_back(shard(i, f16_matrix(), {64, 64, 64, 64}, ranges, static_cast<std::uint16_t>(pick(6))));
    }
    // Candidates in any order, some left out, some listed twice.
    std::vector<lg::BlockValueId> candidates;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (pick(5) != 0) candidates.push_back(lg::BlockValueId{i});
      if (pick(8) == 0) candidates.push_back(lg::BlockValueId{pick(count)});
    }
    std::shuffle(candidates.begin(), candidates.end(), rng);

    CopyRegions regions(values, candidates);
    // All queries go to one CopyRegions object, so later ones run against a memo filled by earlier
    // ones.
    for (int query = 0; query < 12; ++query) {
      const Extents view = extents(random_box(mixed && pick(2) == 0 ? rank + 1 : rank, pick(2) == 0));
      for (int ask = 0; ask < 3; ++ask) {
        // Shards sit on tiles 0 to 5, so tile 6 holds nothing and exercises the fallback to the
        // earliest-listed holder.
        const auto tile = static_cast<std::uint16_t>(pick(7));
        ASSERT_EQ(regions.intersections(view, tile), scan(values, candidates, view, tile))
            << "round " << round << " view " << zur_common::debug_string(view) << " tile " << tile;
      }
    }
  }
}

}  // namespace

}  // namespace low_copy_regions_test
