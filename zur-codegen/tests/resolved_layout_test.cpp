/*
 * Checks how a layout and a tensor shape resolve into a padded shape and into the extents each
 * tile holds. Tests build layouts with the fixture helpers, resolve them, and compare the result
 * with hand-worked numbers, exact error texts, or slow enumerations written from the definitions.
 * An extent reads as axis, start, logical end, physical end; the span between the two ends is
 * padding. The tests share no mutable state, so they can run in any order, and the random ones
 * seed their own generator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-codegen/mid/layout/tile_mapping.hpp"
#include "zur-common/debug.hpp"

namespace resolved_layout_test {

namespace {

using namespace layout_fixtures;
using zur_codegen::graph::TensorShape;
using zur_codegen::mid::resolved::ResolvedAxis;
using zur_codegen::mid::resolved::ResolvedLayout;
using zur_codegen::mid::resolved::TileExtents;
using zur_common::debug_string;

using Extents = std::vector<ShardExtent>;

// Returns the literal "resolved" on success, so a layout that should have been refused shows up as
// a text mismatch instead of a read of a missing error.
std::string error_text(const Layout& layout, const TensorShape& shape) {
  auto resolved = layout.resolve(shape);
  return resolved ? std::string("resolved") : resolved.error().message();
}

// Extents per tile of a layout with one entry per tile.
std::map<std::uint16_t, Extents> by_tile(const Layout& layout, const TensorShape& shape) {
  // A later entry for the same tile replaces the earlier one, which is why linear tilings, where a
  // tile can have several entries, compare the full entry list instead.
  auto entries = layout.shard_extents(shape);
  EXPECT_TRUE(entries.has_value()) << entries.error().message();
  std::map<std::uint16_t, Extents> out;
  for (auto& [tile, extents] : *entries) out[tile] = extents;
  return out;
}

// Each block works one layout through by hand. Looking up a tile absent from the map yields an
// empty extent list, so a missing tile fails the comparison.
TEST(LayoutResolution, Examples) {
  {  // Zero padding of the last shard.
    // Extent 100 rounds up to 128, giving two blocks of 64. Tile 1 starts at 64 and has data up to
    // 100, so 28 of its 64 positions are padding.
    const Layout layout = row_major(2, 1, {cut(from_end(1), 2, 64, Padding::Zero)});
    EXPECT_EQ(*layout.padded_shape({100}), (std::vector<std::uint32_t>{128}));
    auto tiles = by_tile(layout, {100});
    EXPECT_EQ(tiles[0], (Extents{{0, 0, 64, 64}}));
    EXPECT_EQ(tiles[1], (Extents{{0, 64, 100, 128}}));
  }
  {  // Two padding groups, each padded on its own.
    // The 100 elements split into groups of 50, each padded to 64, which makes four blocks of 16
    // shared by two partitions.
    AxisTiling grouped = cut(from_start(0), 4, 16, Padding::Zero);
    grouped.padding_groups = 2;
    const Layout layout = row_major(4, 1, {grouped});
    EXPECT_EQ(*layout.padded_shape({100}), (std::vector<std::uint32_t>{128}));
    auto tiles = by_tile(layout, {100});
    EXPECT_EQ(tiles[0], (Extents{{0, 0, 32, 32}}));
    EXPECT_EQ(tiles[1], (Extents{{0, 32, 50, 64}}));
    // The second group starts at logical position 50, not at padded position 64. Physical ends are
    // therefore measured from the shard's own start: tile 3 starts at 82 and spans 32, ending at
    // 114 although the padded shape is 128.
    EXPECT_EQ(tiles[2], (Extents{{0, 50, 82, 82}}));
    EXPECT_EQ(tiles[3], (Extents{{0, 82, 100, 114}}));
  }
  {  // Five blocks over three partitions: 2, 2, 1.
    // No padding is needed because 80 is exactly five blocks of 16. The spare blocks go to the
    // lowest partitions, so the last one is short.
    auto tiles = by_tile(row_major(3, 1, {cut(from_start(0), 3, 16, Padding::Reject)}), {80});
    EXPECT_EQ(tiles[0], (Extents{{0, 0, 32, 32}}));
    EXPECT_EQ(tiles[1], (Extents{{0, 32, 64, 64}}));
    EXPECT_EQ(tiles[2], (Extents{{0, 64, 80, 80}}));
  }
  {  // Shard padding.
    // The axis itself divides evenly, 48 being three blocks of 16, but the finished shard must
    // also be a multiple of 32. Reject refuses that and Zero extends the physical end to 64. The
    // error text reports the shard multiple as the block size.
    AxisTiling shard = cut(from_start(0), 1, 16, Padding::Reject);
    shard.shard_padding_multiple = 32;
    EXPECT_EQ(error_text(row_major(1, 1, {shard}), {48}), "shard extent 48 is not divisible by block size 32");
    shard.padding = Padding::Zero;
    EXPECT_EQ(by_tile(row_major(1, 1, {shard}), {48})[0], (Extents{{0, 0, 48, 64}}));
  }
  {  // Replicas vary fastest under implied strides.
    // With no explicit stride the first axis steps once per two replicas, so the partition is (t /
    // 2) mod 4: tiles 0 and 1 share partition 0, tiles 6 and 7 share partition 3.
    auto tiles = by_tile(row_major(8, 2, {cut(from_start(0), 4, 1, Padding::Reject)}), {8});
    EXPECT_EQ(tiles[0], (Extents{{0, 0, 2, 2}}));
    EXPECT_EQ(tiles[1], (Extents{{0, 0, 2, 2}}));
    EXPECT_EQ(tiles[6], (Extents{{0, 6, 8, 8}}));
    EXPECT_EQ(tiles[7], (Extents{{0, 6, 8, 8}}));
    // An explicit stride of 1 makes the partition t mod 4, so the copies now sit four tiles apart:
    // 0 and 4 hold the same shard.
    auto strided = by_tile(row_major(8, 2, {cut(from_start(0), 4, 1, Padding::Reject, 1)}), {8});
    EXPECT_EQ(strided[0], (Extents{{0, 0, 2, 2}}));
    EXPECT_EQ(strided[4], (Extents{{0, 0, 2, 2}}));
    EXPECT_EQ(strided[1], (Extents{{0, 2, 4, 4}}));
  }
  {  // AMP left: one row per tile, the last dimension whole.
    auto tiles = by_tile(amp_left(64, 4), {1, 4, 64});
    for (std::uint16_t t = 0; t < 4; ++t) {
      const std::uint32_t row = t;
      EXPECT_EQ(tiles[t], (Extents{{0, 0, 1, 1}, {1, row, row + 1, row + 1}, {2, 0, 64, 64}}));
    }
  }
  {  // Block-major matrix: 64-column blocks over the tiles, padded columns, padded rows.
    // Both tiles hold all 20 rows, padded to 32. The columns pad from 100 to 128 and split into
    // two 64-column halves, so only tile 1 carries column padding.
    const Layout layout = block_major_matrix(32, 2);
    EXPECT_EQ(*layout.padded_shape({20, 100}), (std::vector<std::uint32_t>{32, 128}));
    auto tiles = by_tile(layout, {20, 100});
    EXPECT_EQ(tiles[0], (Extents{{0, 0, 20, 32}, {1, 0, 64, 64}}));
    EXPECT_EQ(tiles[1], (Extents{{0, 0, 20, 32}, {1, 64, 100, 128}}));
  }
}

// A linear tiling cuts the flattened element sequence, not one axis. Here 24 elements make six
// blocks of 4, three per tile, so the split at element 12 falls in the middle of row 1.
TEST(LayoutResolution, LinearTiling) {
  const Layout layout = row_major(2, 1, {cut(linear(), 1, 4, Padding::Reject)});
  auto resolved = layout.resolve({3, 8});
  ASSERT_TRUE(resolved.has_value());
  // A linear tiling is reported through its block size, and the per-axis list stays empty, so code
  // reading the axes has to handle this case separately.
  EXPECT_EQ(resolved->linear_block, 4u);
  EXPECT_TRUE(resolved->axes.empty());
  auto entries = resolved->shard_extents();
  ASSERT_TRUE(entries.has_value());
  // Extents are boxes, so a run of elements is cut at row ends. Tile 0 gets row 0 and columns 0 to
  // 4 of row 1; tile 1 gets the rest of row 1 and row 2. This is why one tile can own several
  // entries.
  EXPECT_EQ(*entries, (std::vector<TileExtents>{{0, {{0, 0, 1, 1}, {1, 0, 8, 8}}},
                                                {0, {{0, 1, 2, 2}, {1, 0, 4, 4}}},
                                                {1, {{0, 1, 2, 2}, {1, 4, 8, 8}}},
                                                {1, {{0, 2, 3, 3}, {1, 0, 8, 8}}}}));
  // 30 elements do not divide into blocks of 4. These linear faults reuse the message for an empty
  // axis tiling.
  EXPECT_EQ(error_text(layout, {3, 10}), "axis tiling must have nonzero partitions and block size");
  EXPECT_EQ(error_text(layout, {}), "axis tiling must have nonzero partitions and block size");
  EXPECT_EQ(error_text(layout, {1, 4}), "axis tiling must have nonzero partitions and block size");  // one block, two tiles
}

// One fault per case, and cases with several faults showing which check comes first.
TEST(LayoutResolution, ErrorsInCheckOrder) {
  struct Case {
    const char* name;
    Layout layout;
    TensorShape shape;
    std::string want;
  };
  // Extent 12 does divide into 3 groups, but 4 partitions do not, so the fault comes from the
  // partition count.
  AxisTiling grouped = cut(from_start(0), 4, 1, Padding::Reject);
  grouped.padding_groups = 3;
  AxisTiling zero_partitions = cut(from_start(0), 0, 1, Padding::Reject);
  AxisTiling zero_spm = cut(from_start(0), 1, 1, Padding::Reject);
  zero_spm.shard_padding_multiple = 0;
  // Block size 1 would accept any extent; the refusal of 8 comes from the padding multiple 3,
  // which the message calls the block size.
  AxisTiling reject_multiple = cut(from_start(0), 2, 1, Padding::Reject);
  reject_multiple.padding_multiple = 3;
  // Rounding 4294967295 up to a multiple of 2 gives 2^32, one more than a 32-bit extent can hold.
  AxisTiling huge = cut(from_start(0), 1, 2, Padding::Zero);
  // The wanted text fixes the order of checks as well as the wording. In the tile count overflow,
  // 65535 * 65535 still fits in 32 bits and the second tiling's factor of 2 exceeds it, before its
  // bad axis 9 is reported. In the tile mapping case both strides are 1, so both digits are t mod
  // 2 and the combinations (0, 1) and (1, 0) have no tile.
  const std::vector<Case> cases = {
      {"no tiles", row_major(0, 1, {}), {4}, "layout has an empty tile group"},
      {"no replicas", row_major(1, 0, {}), {4}, "layout has an empty tile group"},
      {"empty group before empty tiling", row_major(0, 1, {zero_partitions}), {4}, "layout has an empty tile group"},
      {"zero partitions", row_major(1, 1, {zero_partitions}), {4}, "axis tiling must have nonzero partitions and block size"},
      {"zero shard padding", row_major(1, 1, {zero_spm}), {4}, "axis tiling must have nonzero partitions and block size"},
      {"explicit stride 0", row_major(2, 1, {cut(from_start(0), 2, 1, Padding::Reject, 0)}), {4},
       "axis tiling must have nonzero partitions and block size"},
      {"tile count overflow before axis check",
       row_major(1, 65535,
                 {cut(from_start(0), 65535, 1, Padding::Reject), cut(from_start(9), 2, 1, Padding::Reject)}),
       {4}, "tile count calculation overflowed"},
      {"axis beyond rank", row_major(1, 1, {cut(from_end(5), 1, 1, Padding::Reject)}), {4, 4},
       "axis FromEnd(5) is outside rank 2"},
      {"from end zero", row_major(1, 1, {cut(from_end(0), 1, 1, Padding::Reject)}), {4, 4},
       "axis FromEnd(0) is outside rank 2"},
      {"linear beside another tiling",
       row_major(1, 1, {cut(linear(), 1, 1, Padding::Reject), cut(from_start(0), 1, 1, Padding::Reject)}), {4},
       "axis Linear is outside rank 1"},
      {"duplicate axis", row_major(1, 1, {cut(from_end(1), 1, 1, Padding::Reject), cut(from_start(1), 1, 1, Padding::Reject)}),
       {4, 4}, "axis 1 is tiled more than once"},
      {"padding groups", row_major(4, 1, {grouped}), {12},
       "axis extent 12 cannot be divided into 3 padding groups and 4 partitions"},
      {"indivisible block", row_major(2, 1, {cut(from_start(0), 2, 3, Padding::Reject)}), {8},
       "axis 0 extent 8 is not divisible by block size 3"},
      {"indivisible padding multiple", row_major(2, 1, {reject_multiple}), {8},
       "axis 0 extent 8 is not divisible by block size 3"},
      {"padded extent overflow", row_major(1, 1, {huge}), {4294967295u}, "padded extent for axis 0 overflowed"},
      {"tile count mismatch", row_major(8, 1, {cut(from_start(0), 4, 1, Padding::Reject)}), {8},
       "layout declares 8 tiles but its tiling implies 4"},
      {"axis fault before tile count mismatch", row_major(8, 1, {cut(from_start(3), 4, 1, Padding::Reject)}), {8},
       "axis FromStart(3) is outside rank 1"},
      {"tile mapping",
       row_major(4, 1, {cut(from_start(0), 2, 1, Padding::Reject, 1), cut(from_start(1), 2, 1, Padding::Reject, 1)}),
       {2, 2}, "tile strides do not form the declared partition and replica mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(c.layout, c.shape), c.want);
    // Asking for the padded shape alone must report the same fault as a full resolve, including
    // faults that have nothing to do with padding, such as a bad tile mapping.
    auto padded = c.layout.padded_shape(c.shape);
    ASSERT_FALSE(padded.has_value());
    EXPECT_EQ(padded.error().message(), c.want);
  }
  // A shard padding fault is found only when the shards are resolved.
  AxisTiling shard = cut(from_start(0), 1, 16, Padding::Reject);
  shard.shard_padding_multiple = 32;
  EXPECT_TRUE(row_major(1, 1, {shard}).padded_shape({48}).has_value());
}

// Strides turn a tile number into partition digits: digit k is (tile / stride k) mod partitions k.
// A mapping is regular when the tiles cover each combination of digits equally often.
TEST(LayoutResolution, TileStrides) {
  const Layout layout = row_major(
      12, 2, {cut(from_start(0), 3, 1, Padding::Reject), cut(from_start(1), 2, 1, Padding::Reject, 7)});
  // The first axis takes the implied stride, equal to the replica count 2, while the second keeps
  // its explicit 7. Computing strides does not judge whether they form a usable mapping.
  EXPECT_EQ(*layout.tiling.axis_strides(), (std::vector<std::uint32_t>{2, 7}));
  const Layout zero = row_major(2, 1, {cut(from_start(0), 2, 1, Padding::Reject, 0)});
  EXPECT_EQ(zero.tiling.axis_strides().error(), LayoutError{LayoutError::EmptyAxisTiling{}});

  // Mixed radix above a divisor of the two replicas: partition digits t mod 3, then (t / 3) mod 2.
  const std::vector<std::uint32_t> regular{1, 3};
  EXPECT_TRUE(has_regular_tile_mapping(layout.tiling, regular));
  // For 12 tiles, t / 12 is 0 throughout, so partition 1 of the second axis would have no tile.
  const std::vector<std::uint32_t> gap{2, 12};
  EXPECT_FALSE(has_regular_tile_mapping(layout.tiling, gap));
  // These are the strides implied by two replicas and three partitions: 2, then 2 * 3 = 6.
  const std::vector<std::uint32_t> stacked{2, 6};
  EXPECT_TRUE(has_regular_tile_mapping(layout.tiling, stacked));
  const std::vector<std::uint32_t> not_a_divisor{4, 12};
  EXPECT_FALSE(has_regular_tile_mapping(layout.tiling, not_a_divisor));
  // The check covers the strides it is handed, so an empty list passes even though this tiling has
  // two axes.
  EXPECT_TRUE(has_regular_tile_mapping(layout.tiling, {}));
}

// The arguments are padded extent, logical extent, partition, and an axis number that appears in
// the error texts.
TEST(LayoutResolution, ShardBounds) {
  AxisTiling tiling = cut(from_start(0), 4, 16, Padding::Zero);
  tiling.padding_groups = 2;
  // This is the last shard of the grouped example: group 1 starts at 50, its second shard 32
  // further on, with data to 100 and a physical length of 32.
  EXPECT_EQ(*tiling.shard_bounds(128, 100, 3, 0), (ShardBounds{82, 100, 114}));
  // Partition 4 is one past the last of four, and the answer is the grouping error rather than a
  // separate range error.
  EXPECT_EQ(tiling.shard_bounds(128, 100, 4, 0).error().message(),
            "axis extent 100 cannot be divided into 2 padding groups and 4 partitions");
  // Divisibility is tested per group: 120 / 2 = 60, which is not a multiple of 16, so the message
  // shows 60 and not 120.
  EXPECT_EQ(tiling.shard_bounds(120, 100, 0, 5).error().message(), "axis 5 extent 60 is not divisible by block size 16");
  const AxisTiling whole = cut(from_start(0), 1, 1, Padding::Reject);
  // The largest 32-bit extent is still valid when nothing has to be rounded up; the next check
  // adds a shard multiple of 2 and overflows.
  EXPECT_EQ(whole.shard_bounds(4294967295u, 4294967295u, 0, 0)->physical_end, 4294967295u);
  AxisTiling padded = whole;
  padded.shard_padding_multiple = 2;
  padded.padding = Padding::Zero;
  EXPECT_EQ(padded.shard_bounds(4294967295u, 4294967295u, 0, 3).error().message(),
            "padded extent for axis 3 overflowed");
}

TEST(LayoutResolution, AxisQueries) {
  // Builds back-to-back shards of the given lengths without padding, so logical and physical
  // lengths agree in these queries.
  auto axis = [](std::vector<std::uint32_t> lengths) {
    ResolvedAxis out;
    std::uint32_t start = 0;
    for (std::uint32_t length : lengths) {
      out.extents.push_back({0, start, start + length, start + length});
      start += length;
    }
    return out;
  };
  const ResolvedAxis tail = axis({64, 64, 40});
  EXPECT_EQ(tail.maximum_extent(), 64u);
  EXPECT_EQ(tail.minimum_extent(), 40u);
  EXPECT_TRUE(tail.extents_are_multiple_of(8));
  EXPECT_FALSE(tail.extents_are_multiple_of(32));
  // The last shard is exempt: 64 and 64 are whole panels of 32, and the trailing 40 may be
  // partial. With 40 in front the same lengths fail, and a lone shard counts as the tail.
  EXPECT_TRUE(tail.complete_panels_except_tail(32));
  EXPECT_FALSE(axis({40, 64, 64}).complete_panels_except_tail(32));
  EXPECT_TRUE(axis({40}).complete_panels_except_tail(32));
  EXPECT_TRUE(axis({40}).complete_panels_except_tail(0));
  // A multiple of zero must not divide by zero: only a zero extent counts as a multiple of 0, so
  // {0, 5} passes the panel query because 5 is the tail.
  EXPECT_FALSE(tail.extents_are_multiple_of(0));
  EXPECT_TRUE(axis({0, 0}).extents_are_multiple_of(0));
  EXPECT_TRUE(axis({0, 5}).complete_panels_except_tail(0));
  // With no shards, both extremes are 0 and the multiple-of query holds vacuously.
  const ResolvedAxis none;
  EXPECT_EQ(none.maximum_extent(), 0u);
  EXPECT_EQ(none.minimum_extent(), 0u);
  EXPECT_TRUE(none.extents_are_multiple_of(3));
}

TEST(LayoutResolution, TileElements) {
  auto resolved = row_major(2, 1, {cut(from_end(1), 2, 64, Padding::Zero)}).resolve({3, 100});
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->tile_elements(0), 3u * 64);
  EXPECT_EQ(resolved->tile_elements(1), 3u * 64);  // padding included
  // A tile number past the last tile holds nothing and gives 0 rather than an error.
  EXPECT_EQ(resolved->tile_elements(2), 0u);
  EXPECT_EQ(resolved->maximum_tile_elements(), 3u * 64);

  auto linear_layout = row_major(4, 1, {cut(linear(), 1, 2, Padding::Reject)}).resolve({2, 5});
  ASSERT_TRUE(linear_layout.has_value());  // five blocks of two: 2, 1, 1, 1
  EXPECT_EQ(linear_layout->tile_elements(0), 4u);
  EXPECT_EQ(linear_layout->tile_elements(3), 2u);
  EXPECT_EQ(linear_layout->tile_elements(4), 0u);
  EXPECT_EQ(linear_layout->maximum_tile_elements(), 4u);

  // A layout without axes describes a scalar: the product over no extents is 1, so its single tile
  // holds one element.
  ResolvedLayout scalar;
  scalar.tile_count = 1;
  EXPECT_EQ(scalar.tile_elements(0), 1u);
  EXPECT_EQ(scalar.maximum_tile_elements(), 1u);
  // The true product is near 2^96, so the count saturates at the largest 64-bit value instead of
  // wrapping to a small, plausible number.
  ResolvedLayout huge = *row_major(1, 1, {}).resolve({4294967295u, 4294967295u, 4294967295u});
  EXPECT_EQ(huge.maximum_tile_elements(), 18446744073709551615ull);
  EXPECT_EQ(huge.tile_elements(0), 18446744073709551615ull);
}

// ---- Brute force: random small tilings against slow enumerations.

struct Dimension {
  std::uint32_t logical;
  std::uint32_t padded;
};

// The bounds of partition p by walking the padded positions of its group one by one.
ShardExtent slow_bounds(const AxisTiling& t, std::uint16_t axis, Dimension d, std::uint32_t p) {
  // For extent 100 padded to 128, two groups, four partitions and blocks of 16, partition 3 is
  // index 1 of group 1. Its offset is 32 and its length 32, the logical end within the group is
  // 50, and the base 50 turns that into {82, 100, 114}.
  const std::uint32_t groups = t.padding_groups;
  const std::uint32_t per_group = t.partitions / groups;
  const std::uint32_t group = p / per_group;
  const std::uint32_t index = p % per_group;
  const std::uint32_t group_padded = d.padded / groups;
  const std::uint32_t group_logical = d.logical / groups;
  const std::uint32_t blocks = group_padded / t.block_size;
  // Hand out blocks one at a time: the partition with the fewest blocks so far,
  // the lowest index first, gets the next one; then order them by index.
  std::vector<std::uint32_t> count(per_group, 0);
  for (std::uint32_t b = 0; b < blocks; ++b) ++*std::min_element(count.begin(), count.end());
  std::uint32_t first = 0;
  for (std::uint32_t i = 0; i < index; ++i) first += count[i];
  const std::uint32_t offset = first * t.block_size;
  const std::uint32_t length = count[index] * t.block_size;
  // A partition that received no blocks has length 0, which is already a multiple, so it stays
  // empty instead of being padded up.
  std::uint32_t physical = length;
  while (physical % t.shard_padding_multiple != 0) ++physical;
  std::uint32_t logical_end = offset;
  // When the shard lies wholly in padding no position qualifies, so the logical end stays at the
  // start and the shard has storage but no data.
  for (std::uint32_t x = offset; x < offset + length; ++x) {
    if (x < group_logical) logical_end = x + 1;
  }
  // The base counts logical elements of the earlier groups, not padded ones, which keeps logical
  // ranges contiguous across groups.
  const std::uint32_t base = group * group_logical;
  return {axis, base + offset, base + logical_end, base + offset + physical};
}

// The generated tilings are built so that the tile mapping is the one thing that can be refused.
// Accepted ones are then rebuilt tile by tile and compared in full.
TEST(LayoutResolution, RandomTilingsAgainstEnumeration) {
  // The fixed seed repeats the same cases with one standard library. The distribution's algorithm
  // is implementation-defined, so another library may draw different ones, and adding or moving a
  // draw changes all later cases.
  std::mt19937 rng(20240611);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t rank = pick(1, 3);
    TensorShape shape;
    for (std::uint32_t j = 0; j < rank; ++j) shape.dims.push_back(pick(1, 40));
    std::vector<std::uint16_t> dims(rank);
    for (std::uint16_t j = 0; j < rank; ++j) dims[j] = j;
    // The first entries of the shuffled list become the tiled axes, so no dimension is tiled twice
    // and the order of tilings differs from the order of dimensions.
    std::shuffle(dims.begin(), dims.end(), rng);
    const std::uint32_t n_axes = pick(1, rank);
    const std::uint16_t replicas = static_cast<std::uint16_t>(pick(1, 3));
    std::uint32_t tiles = replicas;
    std::vector<AxisTiling> axes;
    for (std::uint32_t k = 0; k < n_axes; ++k) {
      AxisTiling t;
      // Both forms name the same dimension: in rank 3, dimension 2 is 2 from the start or 1 from
      // the end.
      t.axis = pick(0, 1) ? from_start(dims[k]) : from_end(static_cast<std::uint16_t>(rank - dims[k]));
      t.partitions = static_cast<std::uint16_t>(pick(1, 4));
      // Two groups are allowed only when both the partition count and the extent are even;
      // otherwise resolving would stop at the padding group error.
      t.padding_groups = t.partitions % 2 == 0 && shape.dims[dims[k]] % 2 == 0 && pick(0, 1) ? 2 : 1;
      t.block_size = pick(1, 4);
      // Keeping the padding multiple a multiple of the block size means that each padded group is
      // a whole number of blocks.
      t.padding_multiple = t.block_size * pick(1, 2);
      t.shard_padding_multiple = pick(1, 3);
      t.padding = Padding::Zero;
      if (pick(0, 2) == 0) t.tile_stride = static_cast<std::uint16_t>(pick(1, 12));
      tiles *= t.partitions;
      axes.push_back(t);
    }
    // At most 3 * 4 * 4 * 4 = 192 tiles arise, so the narrowing to 16 bits loses nothing.
    const Layout layout = row_major(static_cast<std::uint16_t>(tiles), replicas, axes);
    SCOPED_TRACE(debug_string(layout) + " " + debug_string(shape));

    // Oracle of the tile mapping: count the holders of every partition combination.
    std::vector<std::uint32_t> strides;
    std::uint32_t implied = replicas;
    for (const AxisTiling& t : axes) {
      // The implied stride grows by the partition count even past an axis with an explicit stride,
      // so an override does not shift the defaults of later axes.
      strides.push_back(t.tile_stride ? *t.tile_stride : implied);
      implied *= t.partitions;
    }
    std::map<std::vector<std::uint32_t>, std::uint32_t> holders;
    for (std::uint32_t tile = 0; tile < tiles; ++tile) {
      std::vector<std::uint32_t> combination;
      for (std::size_t k = 0; k < axes.size(); ++k) combination.push_back(tile / strides[k] % axes[k].partitions);
      ++holders[combination];
    }
    std::uint32_t combinations = 1;
    for (const AxisTiling& t : axes) combinations *= t.partitions;
    // Covering all combinations is not enough. With 3 replicas, 2 partitions and stride 2, six
    // tiles give digits 0, 0, 1, 1, 0, 0: both occur, but 4 and 2 times instead of 3 each.
    const bool valid = holders.size() == combinations &&
                       std::all_of(holders.begin(), holders.end(), [&](const auto& h) { return h.second == replicas; });

    auto resolved = layout.resolve(shape);
    if (!valid) {
      ++refused;
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), LayoutError{LayoutError::InvalidTileMapping{}});
      continue;
    }
    ++accepted;
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();

    // Slow twin of the shard extents: every tile, every dimension, from the definitions.
    std::vector<Dimension> dimensions;
    // The padded sizes come from the result under test; for tiled dimensions the next loop
    // recomputes them independently.
    for (std::uint32_t j = 0; j < rank; ++j) dimensions.push_back({shape.dims[j], resolved->padded[j]});
    for (std::size_t k = 0; k < axes.size(); ++k) {
      const std::uint32_t groups = axes[k].padding_groups;
      std::uint32_t group = shape.dims[dims[k]] / groups;
      while (group % axes[k].padding_multiple != 0) ++group;
      EXPECT_EQ(resolved->padded[dims[k]], group * groups);
    }
    std::vector<TileExtents> want;
    for (std::uint32_t tile = 0; tile < tiles; ++tile) {
      Extents extents;
      for (std::uint16_t j = 0; j < rank; ++j) {
        // The position found in the shuffled list is also the index into the axes and strides. Not
        // finding the dimension means that it is untiled and each tile holds it whole.
        const auto cutter = std::find(dims.begin(), dims.begin() + n_axes, j) - dims.begin();
        if (cutter == static_cast<std::ptrdiff_t>(n_axes)) {
          extents.push_back({j, 0, shape.dims[j], resolved->padded[j]});
        } else {
          const AxisTiling& t = axes[cutter];
          extents.push_back(slow_bounds(t, j, dimensions[j], tile / strides[cutter] % t.partitions));
        }
      }
      want.emplace_back(static_cast<std::uint16_t>(tile), extents);
    }
    // The expected list is in ascending tile order with extents in dimension order, so this
    // comparison checks ordering too.
    EXPECT_EQ(*resolved->shard_extents(), want);
    std::uint64_t largest = 0;
    for (const auto& [tile, extents] : want) {
      std::uint64_t elements = 1;
      for (const ShardExtent& e : extents) elements *= e.physical_end - e.start;
      EXPECT_EQ(resolved->tile_elements(tile), elements);
      largest = std::max(largest, elements);
    }
    // The maximum is only required to be an upper bound here, not to equal the largest tile.
    EXPECT_GE(resolved->maximum_tile_elements(), largest);
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 100);
}

TEST(LayoutResolution, RandomLinearTilingsAgainstEnumeration) {
  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  for (int round = 0; round < 500; ++round) {
    TensorShape shape;
    const std::uint32_t rank = pick(1, 3);
    for (std::uint32_t j = 0; j < rank; ++j) shape.dims.push_back(pick(1, 7));
    const std::uint32_t elements = static_cast<std::uint32_t>(shape.elements());
    const std::uint32_t block = pick(1, 4);
    const std::uint16_t tiles = static_cast<std::uint16_t>(pick(1, 6));
    const Layout layout = row_major(tiles, 1, {cut(linear(), 1, block, Padding::Reject)});
    auto resolved = layout.resolve(shape);
    // A linear tiling needs whole blocks and at least one per tile: 10 elements in blocks of 2
    // suit up to five tiles, and six are refused.
    if (elements % block != 0 || elements / block < tiles) {
      EXPECT_FALSE(resolved.has_value());
      continue;
    }
    ASSERT_TRUE(resolved.has_value());
    // Deal blocks one by one in row-major element order, then cut each tile's
    // run of elements at row ends.
    const std::uint32_t blocks = elements / block;
    std::vector<std::uint32_t> per_tile(tiles, 0);
    for (std::uint32_t b = 0; b < blocks; ++b) ++*std::min_element(per_tile.begin(), per_tile.end());
    std::vector<TileExtents> want;
    std::uint32_t element = 0;
    const std::uint32_t width = shape.dims.back();
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      // The element counter carries over from tile to tile, so the runs are contiguous and
      // together cover the tensor once.
      const std::uint32_t end = element + per_tile[tile] * block;
      while (element < end) {
        const std::uint32_t row = element / width;
        // A box cannot wrap around a row end, so a run crossing one is emitted in pieces. With
        // width 8, the run 0 to 12 becomes 0 to 8 and 8 to 12.
        const std::uint32_t stop = std::min(end, (row + 1) * width);
        Extents extents;
        std::uint32_t rest = row;
        // Peels the row number into coordinates from the innermost leading dimension outward,
        // inserting at the front to keep dimension order. In shape {2, 3, w}, row 5 gives 5 mod 3
        // = 2, then 1, so coordinates (1, 2). The loop does not run for rank 1.
        for (std::uint32_t k = rank - 1; k-- > 0;) {
          const std::uint32_t c = rest % shape.dims[k];
          rest /= shape.dims[k];
          extents.insert(extents.begin(), ShardExtent{static_cast<std::uint16_t>(k), c, c + 1, c + 1});
        }
        extents.push_back({static_cast<std::uint16_t>(rank - 1), element - row * width, stop - row * width,
                           stop - row * width});
        want.emplace_back(tile, extents);
        element = stop;
      }
      EXPECT_EQ(resolved->tile_elements(tile), std::uint64_t{per_tile[tile]} * block);
    }
    EXPECT_EQ(*resolved->shard_extents(), want) << debug_string(shape) << " block " << block << " tiles " << tiles;
    // Unlike the axis test, this demands the exact maximum: the largest block count times the
    // block size.
    EXPECT_EQ(resolved->maximum_tile_elements(), std::uint64_t{*std::max_element(per_tile.begin(), per_tile.end())} * block);
  }
}

}  // namespace

}  // namespace resolved_layout_test
