/*
 * Pins the layouts that canonical and element_block_layout compute from a shape or element count,
 * a precision and a tile count. A table of worked cases checks the single tiled axis field by
 * field; the other tests resolve some of those layouts against their shapes and push the element
 * count past 32 bits. Shapes of rank two or more are split by rows, vectors and scalars over the
 * linear element index in blocks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/mid/baseline/canonical.hpp"
#include "zur-codegen/mid/layout/axis_tiling.hpp"
#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/tensor_axis.hpp"
#include "zur-codegen/mid/layout/tensor_tiling.hpp"
#include "zur-common/debug.hpp"

namespace baseline_canonical_test {

namespace {

using namespace zur_codegen::mid;
using layout::Precision;
using layout::TensorAxis;

Precision f8() { return Precision{Precision::F8F143{3}}; }
Precision f16() { return Precision{Precision::F16{}}; }
Precision f32() { return Precision{Precision::F32{}}; }

// The four fields after the name are the arguments, the last three the expected values. One
// partitions figure covers both the axis and the tiling's tile count, since the layout has a
// single replica.
struct Case {
  const char* name;
  std::vector<std::uint32_t> shape;
  Precision precision;
  std::uint16_t tiles;
  bool capacity;
  TensorAxis axis;
  std::uint16_t partitions;
  std::uint32_t block;
};

TEST(CanonicalLayout, WorkedValues) {
  // Counted from the end, so leading dimensions leave the row axis in place: {1, 64, 4096} has 64
  // rows.
  const TensorAxis rows{TensorAxis::FromEnd{2}};
  const TensorAxis linear{TensorAxis::Linear{}};
  // In the second case a row of 64 F32 elements takes 256 bytes, so 4096 rows in 64 partitions put
  // 64 rows, or 16384 bytes, in each. The capacity baseline gives the smaller of rows and tiles:
  // 1472 for 4096 rows, 100 for 100. As for vectors, 100 elements in blocks of 4 make 25
  // partitions, while 100000 make 25000 blocks, which the 1472 tiles cap.
  const std::vector<Case> cases{
      {"one partition of all rows", {64, 64}, f16(), 64, false, rows, 1, 1},
      {"64 rows per partition", {4096, 64}, f32(), 1472, false, rows, 64, 1},
      {"capacity baseline", {4096, 64}, f32(), 1472, true, rows, 1472, 1},
      {"outer dimension of one", {1, 64, 4096}, f16(), 1472, false, rows, 32, 1},
      {"outer dimension counts towards the row", {2, 1024, 1152}, f16(), 1472, false, rows, 512, 1},
      {"capacity baseline with fewer rows than tiles", {3, 100, 8}, f16(), 1472, true, rows, 100, 1},
      {"rows too wide for a block stay one per partition", {10, 20000}, f32(), 4, false, rows, 4, 1},
      {"fp8 vector", {100}, f8(), 64, false, linear, 25, 4},
      {"odd element count", {15}, f16(), 1472, false, linear, 15, 1},
      {"f32 vector of even length", {6}, f32(), 1472, false, linear, 3, 2},
      {"vector longer than the tiles", {100000}, f16(), 1472, false, linear, 1472, 4},
      {"rank 0", {}, f32(), 1472, false, linear, 1, 1},
      {"empty vector keeps its block", {0}, f16(), 64, false, linear, 0, 4},
      // Zero-sized shapes must not divide by zero.
      {"no rows", {0, 64}, f16(), 64, false, rows, 0, 1},
      {"rows of no bytes", {8, 0}, f16(), 64, false, rows, 1, 1},
      {"no tiles", {64, 64}, f16(), 0, false, rows, 0, 1},
  };
  for (const auto& c : cases) {
    const auto layout = baseline::canonical(c.shape, c.precision, c.tiles, c.capacity);
    // Asserted rather than expected, because axes[0] is read next.
    ASSERT_EQ(layout.tiling.axes.size(), 1u) << c.name;
    const auto& axis = layout.tiling.axes[0];
    EXPECT_EQ(layout.order, layout::ElementOrder{layout::ElementOrder::RowMajor{}}) << c.name;
    EXPECT_EQ(layout.memory_class, layout::MemoryClass::Zur21Standard) << c.name;
    EXPECT_EQ(layout.tiling.tile_count, c.partitions) << c.name;
    EXPECT_EQ(layout.tiling.replicas, 1) << c.name;
    EXPECT_EQ(axis.axis, c.axis) << c.name;
    EXPECT_EQ(axis.partitions, c.partitions) << c.name;
    EXPECT_EQ(axis.padding_groups, 1) << c.name;
    EXPECT_EQ(axis.block_size, c.block) << c.name;
    EXPECT_EQ(axis.padding_multiple, c.block) << c.name;
    EXPECT_EQ(axis.shard_padding_multiple, 1u) << c.name;
    EXPECT_EQ(axis.padding, layout::Padding::Reject) << c.name;
    EXPECT_FALSE(axis.tile_stride.has_value()) << c.name;
  }
}

TEST(CanonicalLayout, ResolvesOnTheWorkedShapes) {
  for (const std::vector<std::uint32_t>& shape :
       std::vector<std::vector<std::uint32_t>>{{64, 64}, {4096, 64}, {1, 64, 4096}, {2, 1024, 1152}, {100}}) {
    const auto layout = baseline::canonical(shape, f16(), 1472, false);
    EXPECT_TRUE(layout.resolve(zur_codegen::graph::TensorShape(shape)).has_value())
        << zur_common::debug_string(layout);
  }
}

TEST(CanonicalLayout, ElementBlockRuleCountsInSixtyFourBits) {
  // 2^32 + 2 elements: a 32-bit count would see 2 and give one partition.
  const auto layout = baseline::element_block_layout((std::uint64_t{1} << 32) + 2, f16(), 1472);
  // The count is even but no multiple of 4, hence blocks of 2; the resulting 2^31 + 1 blocks are
  // cut to the tile count.
  EXPECT_EQ(layout.tiling.axes[0].block_size, 2u);
  EXPECT_EQ(layout.tiling.tile_count, 1472);
  // The F8 scale exponent is ignored.
  EXPECT_EQ(baseline::element_block_layout(100, Precision{Precision::F8F143{-5}}, 64),
            baseline::element_block_layout(100, f8(), 64));
}

}  // namespace

}  // namespace baseline_canonical_test
