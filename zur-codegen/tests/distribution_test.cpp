#include <gtest/gtest.h>

#include <optional>

#include "zur-codegen/mid/implementation/distribution.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"

namespace distribution_test {

namespace {

using namespace estimate_test;
using zur_codegen::mid::implementation::pointwise_input_tiling;
using zur_codegen::mid::implementation::same_distribution;

TEST(SameDistribution, ComparesShardsAndTilesOnly) {
  const TensorType base = tensor({8, 16}, f16(), rows_over(4));
  EXPECT_TRUE(same_distribution(base, base));
  // Precision, element order and memory class play no part.
  TensorType other = tensor({8, 16}, f32(), rows_over(4, amp(AmpOrder::Left)));
  other.format.layout.memory_class = MemoryClass::Zur21Interleaved;
  EXPECT_TRUE(same_distribution(base, other));

  const TensorType linear = tensor({8, 16}, f16(), linear_layout(4));
  EXPECT_FALSE(same_distribution(linear, linear));
  const TensorType broken = tensor({8, 16}, f16(), make_layout(row_major_order(), 3, {cut(from_start(0), 2)}));
  EXPECT_FALSE(same_distribution(broken, broken));
  EXPECT_FALSE(same_distribution(base, tensor({8, 32}, f16(), rows_over(4))));
  // Same shards on fewer tiles of a larger tile group.
  EXPECT_FALSE(same_distribution(base, tensor({8, 16}, f16(), make_layout(row_major_order(), 8,
                                                                          {cut(from_start(0), 4)}, 2))));
  // The same four row blocks dealt to the tiles in another order.
  const TensorType reordered = tensor(
      {8, 16}, f16(),
      make_layout(row_major_order(), 4, {cut(from_start(1), 2, 1, 2), cut(from_start(0), 2, 1, 1)}));
  const TensorType grid =
      tensor({8, 16}, f16(), make_layout(row_major_order(), 4, {cut(from_start(1), 2), cut(from_start(0), 2)}));
  EXPECT_FALSE(same_distribution(grid, reordered));
  EXPECT_TRUE(same_distribution(grid, grid));
}

TEST(PointwiseInputTiling, KeepsFedAxesAndReplicatesBroadcastOnes) {
  // [4, 8, 16] cut 2 ways along each axis: implied strides 1, 2 and 4.
  const Layout layout = make_layout(row_major_order(), 8,
                                    {cut(from_start(0), 2), cut(from_end(2), 2), cut(from_end(1), 2, 8, std::nullopt,
                                                                                     Padding::Zero)});
  const TensorType output = tensor({4, 8, 16}, f16(), layout);

  EXPECT_EQ(pointwise_input_tiling(TensorShape{4, 8, 16}, output), layout.tiling);
  EXPECT_FALSE(pointwise_input_tiling(TensorShape{2, 4, 8, 16}, output));

  // The leading axis is absent: replicated over its two partitions.
  TensorTiling expected{.tile_count = 8,
                        .replicas = 2,
                        .axes = {cut(from_start(0), 2, 1, 2),
                                 cut(from_start(1), 2, 8, 4, Padding::Zero)}};
  EXPECT_EQ(pointwise_input_tiling(TensorShape{8, 16}, output), expected);

  // A broadcast middle axis of extent 1 is replicated too.
  expected.replicas = 4;
  expected.axes = {cut(from_start(1), 2, 8, 4, Padding::Zero)};
  EXPECT_EQ(pointwise_input_tiling(TensorShape{1, 16}, output), expected);
}

TEST(PointwiseInputTiling, RefusesStridesAndReplicasBeyond16Bits) {
  // Behind 40,000 replicas and two partitions, the second axis's stride is 80,000.
  const Layout wide =
      make_layout(row_major_order(), 8, {cut(from_start(0), 2), cut(from_start(1), 2)}, 40000);
  EXPECT_FALSE(pointwise_input_tiling(TensorShape{2, 16}, tensor({4, 16}, f16(), wide)));
  // A broadcast axis multiplies the replicas past 16 bits.
  const Layout many = make_layout(row_major_order(), 2, {cut(from_start(0), 2)}, 40000);
  EXPECT_FALSE(pointwise_input_tiling(TensorShape{16}, tensor({4, 16}, f16(), many)));
}

}  // namespace

}  // namespace distribution_test
