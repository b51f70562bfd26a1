/*
 * Pins down how the layout types behave as plain values: their debug text, element size, equality,
 * hashing, ordering and error messages. The layouts come from the shared fixtures, and variants
 * are made by changing one field of a fresh copy. The expected texts are written out in full, so a
 * renamed, reordered or added field shows up here as a failing comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-common/debug.hpp"

namespace layout_types_test {

namespace {

using namespace layout_fixtures;
using zur_common::debug_string;

TEST(LayoutTypes, DebugTexts) {
  const Layout layout = amp_left(64, 4);
  EXPECT_EQ(debug_string(layout),
            "Layout { order: Amp(Left), tiling: TensorTiling { tile_count: 4, replicas: 1, axes: ["
            "AxisTiling { axis: FromEnd(2), partitions: 4, padding_groups: 1, block_size: 1, padding_multiple: 1, "
            "shard_padding_multiple: 1, padding: Reject, tile_stride: None }, "
            "AxisTiling { axis: FromEnd(1), partitions: 1, padding_groups: 1, block_size: 64, padding_multiple: 64, "
            "shard_padding_multiple: 1, padding: Zero, tile_stride: None }] }, memory_class: Zur21Standard }");
  // Changing the memory class after construction shows that the text follows the stored field.
  // This layout also covers what the first one lacks: a stride that is present, printed as
  // Some(1), and a negative scale exponent.
  Layout storage = block_major_matrix(32, 2);
  storage.memory_class = MemoryClass::Zur21Interleaved;
  const TensorFormat format{Precision{Precision::F8F143{-3}}, storage};
  EXPECT_EQ(debug_string(format),
            "TensorFormat { precision: F8F143 { scale_exponent: -3 }, layout: Layout { order: BlockMajor(Matrix { "
            "row_block: 32, column_block: 16 }), tiling: TensorTiling { tile_count: 2, replicas: 1, axes: ["
            "AxisTiling { axis: FromEnd(1), partitions: 2, padding_groups: 1, block_size: 64, padding_multiple: 64, "
            "shard_padding_multiple: 1, padding: Zero, tile_stride: Some(1) }, "
            "AxisTiling { axis: FromEnd(2), partitions: 1, padding_groups: 1, block_size: 32, padding_multiple: 32, "
            "shard_padding_multiple: 1, padding: Zero, tile_stride: None }] }, memory_class: Zur21Interleaved } }");
  const TensorType type{{1, 64}, TensorFormat{Precision{Precision::F16{}}, row_major(1, 1, {})}};
  // Only the first 58 characters are compared, which end inside the word "precision". That is
  // enough to check the shape and the nesting, since the text of a whole format is checked above.
  EXPECT_EQ(debug_string(type).substr(0, 58), "TensorType { shape: [1, 64], format: TensorFormat { precis");
  EXPECT_EQ(debug_string(ElementOrder{ElementOrder::BlockMajor{
                BlockMajorOrder{BlockMajorOrder::TransposedMatrix{.row_block = 64, .column_block = 16}}}}),
            "BlockMajor(TransposedMatrix { row_block: 64, column_block: 16 })");
  EXPECT_EQ(debug_string(std::vector{from_start(3), from_end(1), linear()}), "[FromStart(3), FromEnd(1), Linear]");
  // The four numbers differ, so a swap of any two fields in the positional initializer or in the
  // printer would change the text.
  EXPECT_EQ(debug_string(ShardExtent{2, 4, 8, 16}), "ShardExtent { axis: 2, start: 4, logical_end: 8, physical_end: 16 }");
}

TEST(LayoutTypes, ElementSizes) {
  // Sizes are in bytes. The scale exponent of 5 is there to show that a nonzero scale leaves the
  // one-byte size alone.
  EXPECT_EQ(Precision{Precision::F8F143{5}}.element_size(), 1u);
  EXPECT_EQ(Precision{Precision::F16{}}.element_size(), 2u);
  EXPECT_EQ(Precision{Precision::F32{}}.element_size(), 4u);
}

TEST(LayoutTypes, EqualityAndHashing) {
  // Values that must all differ from one another.
  Layout swapped = amp_left(64, 4);
  // Holds the same two axis tilings in the other order, so equality has to respect their position
  // in the list.
  std::swap(swapped.tiling.axes[0], swapped.tiling.axes[1]);
  Layout strided = amp_left(64, 4);
  // The fixture leaves this stride unset, so the variant differs only in Some(1) against None.
  strided.tiling.axes[0].tile_stride = 1;
  Layout interleaved = amp_left(64, 4);
  interleaved.memory_class = MemoryClass::Zur21Interleaved;
  Layout padded_shards = amp_left(64, 4);
  // The multiple is 1 in the fixture. Only this field changes, so a comparison that skipped it
  // would make two entries equal.
  padded_shards.tiling.axes[1].shard_padding_multiple = 32;
  const std::vector<Layout> layouts = {amp_left(64, 4), swapped, strided, interleaved, padded_shards,
                                       amp_left(32, 4), block_major_matrix(64, 4)};
  // The first two share a precision kind and differ only in scale exponent, so comparing the kind
  // alone would not tell them apart.
  const std::vector<Precision> precisions = {Precision{Precision::F8F143{0}}, Precision{Precision::F8F143{-2}},
                                             Precision{Precision::F16{}}, Precision{Precision::F32{}}};
  std::vector<TensorType> types;
  for (const Layout& layout : layouts) {
    for (const Precision& precision : precisions) {
      types.push_back(TensorType{{4, 64}, TensorFormat{precision, layout}});
    }
  }
  // Both extra types reuse the format of the first entry, so only the shape can tell them from it:
  // one has a different last extent, the other a further dimension of 1. With 7 layouts times 4
  // precisions before them, the list ends at 30 types.
  types.push_back(TensorType{{4, 65}, types.front().format});
  types.push_back(TensorType{{4, 64, 1}, types.front().format});

  std::unordered_set<TensorType> set;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // Runs over ordered pairs, so each comparison is made in both directions and each value is
    // also compared with itself.
    for (std::size_t j = 0; j < types.size(); ++j) EXPECT_EQ(types[i] == types[j], i == j) << i << " " << j;
    const TensorType copy = types[i];
    // Equal values must hash equally or the set below could keep both of them. The copy is a
    // separate object, so a hash built on addresses would fail here.
    EXPECT_EQ(std::hash<TensorType>{}(copy), std::hash<TensorType>{}(types[i]));
    set.insert(types[i]);
    set.insert(copy);
  }
  // Each type was inserted twice, so 30 entries remain only if the copies are merged and no two
  // distinct types are. Colliding hashes would not change this count, which is why hashes are
  // compared separately below.
  EXPECT_EQ(set.size(), types.size());
  // Same distribution, different layouts: they hash apart as well.
  EXPECT_NE(std::hash<Layout>{}(layouts[0]), std::hash<Layout>{}(layouts[1]));
  // These differ only in scale exponent, 0 against -2, so the hash has to take in the payload as
  // well as the kind.
  EXPECT_NE(std::hash<Precision>{}(precisions[0]), std::hash<Precision>{}(precisions[1]));
}

TEST(LayoutTypes, Ordering) {
  // The kind decides first, in the order FromStart, FromEnd, Linear, and the number only within a
  // kind. That is why FromStart(7) sorts ahead of FromEnd(0).
  std::vector<TensorAxis> axes = {linear(), from_end(1), from_start(7), from_end(0), from_start(2)};
  std::sort(axes.begin(), axes.end());
  EXPECT_EQ(debug_string(axes), "[FromStart(2), FromStart(7), FromEnd(0), FromEnd(1), Linear]");

  // Fields compare in turn: axis, start, logical end, physical end. {0, 5, 5, 9} comes before {0,
  // 5, 6, 6} because logical end 5 is below 6, whatever the physical ends are; the physical end
  // decides only between {0, 5, 6, 6} and {0, 5, 6, 8}.
  std::vector<ShardExtent> extents = {{1, 0, 4, 4}, {0, 5, 6, 6}, {0, 5, 6, 8}, {0, 5, 5, 9}, {0, 2, 9, 9}};
  std::sort(extents.begin(), extents.end());
  EXPECT_EQ(extents, (std::vector<ShardExtent>{{0, 2, 9, 9}, {0, 5, 5, 9}, {0, 5, 6, 6}, {0, 5, 6, 8}, {1, 0, 4, 4}}));
  // Lists order element by element, a prefix first.
  const std::vector<ShardExtent> prefix{{0, 2, 9, 9}};
  // Depends on the sort above, which put {0, 2, 9, 9} first; only then is the one-element list a
  // true prefix, leaving length to decide.
  EXPECT_LT(prefix, extents);
  // The first elements already differ, start 2 against 3, so the longer list is still the smaller
  // one.
  EXPECT_LT(extents, (std::vector<ShardExtent>{{0, 3, 0, 0}}));
}

TEST(LayoutTypes, ErrorTexts) {
  using E = LayoutError;
  // Arguments are positional and need not follow the order of the sentence:
  // InvalidPaddingGroups{3, 4, 12} takes the extent last but prints it first. Axes appear in their
  // debug form, so a change to that text also changes these messages.
  const std::vector<std::pair<LayoutError, std::string>> cases = {
      {E{E::TileCapacity{2048, 1472}}, "layout requires 2048 tiles but the graph has 1472"},
      {E{E::EmptyTileGroup{}}, "layout has an empty tile group"},
      {E{E::EmptyAxisTiling{}}, "axis tiling must have nonzero partitions and block size"},
      {E{E::TileCountOverflow{}}, "tile count calculation overflowed"},
      {E{E::AxisOutOfRange{from_end(5), 2}}, "axis FromEnd(5) is outside rank 2"},
      {E{E::AxisOutOfRange{from_start(3), 3}}, "axis FromStart(3) is outside rank 3"},
      {E{E::AxisOutOfRange{linear(), 1}}, "axis Linear is outside rank 1"},
      {E{E::DuplicateAxis{1}}, "axis 1 is tiled more than once"},
      {E{E::IndivisibleAxis{0, 8, 3}}, "axis 0 extent 8 is not divisible by block size 3"},
      {E{E::IndivisibleShard{48, 32}}, "shard extent 48 is not divisible by block size 32"},
      {E{E::InvalidPaddingGroups{3, 4, 12}}, "axis extent 12 cannot be divided into 3 padding groups and 4 partitions"},
      {E{E::ExtentOverflow{2}}, "padded extent for axis 2 overflowed"},
      {E{E::TileCountMismatch{8, 4}}, "layout declares 8 tiles but its tiling implies 4"},
      {E{E::InvalidTileMapping{}}, "tile strides do not form the declared partition and replica mapping"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // The debug text is separate from the message: a single unnamed value prints in parentheses,
  // while several fields print with their names.
  EXPECT_EQ(debug_string(E{E::DuplicateAxis{1}}), "DuplicateAxis(1)");
  EXPECT_EQ(debug_string(E{E::IndivisibleShard{48, 32}}), "IndivisibleShard { extent: 48, block_size: 32 }");
}

}  // namespace

}  // namespace layout_types_test
