#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/conversion_traffic.hpp"
#include "zur-codegen/estimate/cycles/grid_fragments.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/memory/tensor_memory.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"

namespace estimate_conversion_test {

namespace {

using namespace estimate_test;
using zur_codegen::estimate::cycles::conversion_traffic;
using zur_codegen::estimate::cycles::EndpointLoad;
using zur_codegen::estimate::cycles::ExchangeEndpointTraffic;
using zur_codegen::estimate::cycles::grid_fragments;
using zur_codegen::estimate::cycles::RearrangementCost;
using zur_codegen::estimate::cycles::Zur21CostModel;
using zur_codegen::mid::op::ConversionStrategy;

constexpr ConversionStrategy kStrategies[] = {ConversionStrategy::LocalKernel, ConversionStrategy::DirectRetile,
                                              ConversionStrategy::StageLogicalThenTransform};

TEST(ExchangeEndpointTraffic, GrowsOnlyForNonzeroLoads) {
  ExchangeEndpointTraffic traffic;
  traffic.add_incoming(5, 0, 0);
  EXPECT_TRUE(traffic.incoming.empty());
  traffic.add_incoming(5, 10, 1);
  ASSERT_EQ(traffic.incoming.size(), 6u);
  for (std::size_t tile = 0; tile < 5; ++tile) EXPECT_EQ(traffic.incoming[tile], (EndpointLoad{0, 0}));
  EXPECT_EQ(traffic.incoming[5], (EndpointLoad{10, 1}));
  traffic.add_incoming(5, UINT64_MAX, 1);
  EXPECT_EQ(traffic.incoming[5], (EndpointLoad{UINT64_MAX, 2}));
  EXPECT_TRUE(traffic.outgoing.empty());
}

// A [4, 4] F32 tensor; the source deals rows to tiles t % 4 (tiles 3 and 7
// hold row 3), the destination deals row pairs to tiles (t / 2) % 2.
TEST(ConversionTraffic, ReplicatedPiecesAreSentOnceByTheLowestHolder) {
  const TensorShape shape{4, 4};
  const Layout from = make_layout(row_major_order(), 8, {cut(from_start(0), 4, 1, 1)}, 2);
  const Layout to = make_layout(row_major_order(), 8, {cut(from_start(0), 2, 1, 2)}, 4);
  const auto traffic = conversion_traffic(shape, f32(), from, to);
  ASSERT_TRUE(traffic);
  // Every destination tile holds one row of its pair and receives the other.
  EXPECT_EQ(traffic->endpoints.incoming, std::vector<EndpointLoad>(8, EndpointLoad{16, 1}));
  // Rows 0 to 3 each leave once, from tiles 0 to 3, never from their replicas 4 to 7.
  EXPECT_EQ(traffic->endpoints.outgoing, std::vector<EndpointLoad>(4, EndpointLoad{16, 1}));
  EXPECT_EQ(traffic->maximum_local_bytes, 16u);
  EXPECT_EQ(traffic->maximum_local_pieces, 1u);
  EXPECT_EQ(traffic->maximum_destination_bytes, 32u);
  EXPECT_EQ(traffic->maximum_destination_pieces, 2u);
}

TEST(ConversionTraffic, UnresolvableLayoutGivesNone) {
  const Layout broken = make_layout(row_major_order(), 3, {cut(from_start(0), 2)});
  EXPECT_FALSE(conversion_traffic(TensorShape{4, 4}, f32(), rows_over(4), broken));
  EXPECT_FALSE(conversion_traffic(TensorShape{4, 4}, f32(), broken, rows_over(4)));
}

TEST(RearrangementCost, IdentityConversionIsLocal) {
  // 128 bytes per shard: ceil(128 / 8) + 288 reading once, ceil(256 / 8) + 288 reading twice.
  const Zur21CostModel model;
  const TensorShape shape{4, 64};
  const Layout layout = rows_over(4);
  EXPECT_EQ(model.rearrangement_cost(shape, f16(), ConversionStrategy::DirectRetile, layout, layout),
            (RearrangementCost{304, 0}));
  EXPECT_EQ(model.rearrangement_cost(shape, f16(), ConversionStrategy::LocalKernel, layout, layout),
            (RearrangementCost{320, 0}));
  EXPECT_EQ(model.rearrangement_cost(shape, f16(), ConversionStrategy::StageLogicalThenTransform, layout, layout),
            (RearrangementCost{320, 0}));
}

// F16 [3, 8] dealt in blocks of 4 over two tiles: tile 0 holds row 0 and the
// first half of row 1, tile 1 the second half of row 1 and row 2. Each row
// piece is a shard of its own, assembled on its own: the largest local share
// is row 0's 16 bytes in one piece, not tile 0's 24 bytes in two.
TEST(RearrangementCost, LinearTilingAssemblesEachRowPieceOnItsOwn) {
  const Zur21CostModel model;
  const TensorShape shape{3, 8};
  const Layout linear = make_layout(row_major_order(), 2, {cut(TensorAxis{TensorAxis::Linear{}}, 2, 4)});
  const auto traffic = conversion_traffic(shape, f16(), linear, linear);
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->maximum_local_bytes, 16u);
  EXPECT_EQ(traffic->maximum_local_pieces, 1u);
  EXPECT_EQ(traffic->endpoints, ExchangeEndpointTraffic{});
  EXPECT_EQ(model.rearrangement_cost(shape, f16(), ConversionStrategy::DirectRetile, linear, linear),
            (RearrangementCost{2 + 288, 0}));
}

TEST(RearrangementCost, StagingNeedsARowMajorSide) {
  const Zur21CostModel model;
  const TensorShape shape{32, 64};
  const Layout from = make_layout(block_matrix(16, 16), 2, {cut(from_start(0), 2)});
  const Layout to = make_layout(block_transposed(16, 16), 2, {cut(from_start(1), 2)});
  EXPECT_EQ(model.rearrangement_cost(shape, f16(), ConversionStrategy::StageLogicalThenTransform, from, to),
            RearrangementCost::infeasible());
  EXPECT_EQ(RearrangementCost::infeasible().total, 0x1FFFFFFFFFFFFFFFull);
  for (ConversionStrategy strategy : {ConversionStrategy::LocalKernel, ConversionStrategy::DirectRetile}) {
    const RearrangementCost cost = model.rearrangement_cost(shape, f16(), strategy, from, to);
    EXPECT_LT(cost.total, RearrangementCost::kInfeasibleCycles);
    EXPECT_GT(cost.exchange, 600u);
  }
}

TEST(RearrangementCost, UnresolvableLayoutIsInfeasibleForEveryStrategy) {
  const Zur21CostModel model;
  const Layout broken = make_layout(row_major_order(), 3, {cut(from_start(0), 2)});
  for (ConversionStrategy strategy : kStrategies) {
    EXPECT_EQ(model.rearrangement_cost(TensorShape{4, 4}, f32(), strategy, rows_over(4), broken),
              RearrangementCost::infeasible());
  }
}

TEST(RearrangementCost, DirectRetileChargesFragmentsWhenTheGridsCanBeCounted) {
  const Zur21CostModel model;
  // 16-element AMP panels: the grids are counted (4 fragments at the busiest
  // endpoint), and 160 × 4 beats the 128 bytes / 4 of the busiest receiver.
  const RearrangementCost counted = model.rearrangement_cost(
      TensorShape{4, 32}, f16(), ConversionStrategy::DirectRetile, rows_over(4, amp(AmpOrder::Left)),
      rows_over(2, amp(AmpOrder::Left)));
  EXPECT_EQ(counted.exchange, 640u + 600u);
  EXPECT_EQ(grid_fragments(tensor({4, 32}, f16(), rows_over(4, amp(AmpOrder::Left))),
                           tensor({4, 32}, f16(), rows_over(2, amp(AmpOrder::Left)))),
            4u);
  // Rows of 24 F16 elements are not whole 16-element panels: no count, and
  // the busiest receiver (two rows, 96 bytes) sets ceil(96 / 4) + 600.
  const Layout from = rows_over(4, amp(AmpOrder::Left));
  const Layout to = rows_over(2, amp(AmpOrder::Left));
  EXPECT_FALSE(grid_fragments(tensor({4, 24}, f16(), from), tensor({4, 24}, f16(), to)));
  const RearrangementCost uncounted =
      model.rearrangement_cost(TensorShape{4, 24}, f16(), ConversionStrategy::DirectRetile, from, to);
  EXPECT_EQ(uncounted.exchange, 24u + 600u);
  // Tile 0 keeps row 0 (48 bytes, one piece); tile 1 keeps nothing.
  EXPECT_EQ(uncounted.total, 6u + 288u + 624u);
}

TEST(GridFragments, CountsTheBusiestEndpoint) {
  // Rows over four and over two tiles: 1 fragment from four to two, 2 from two to four.
  EXPECT_EQ(grid_fragments(tensor({4, 64}, f16(), rows_over(4)), tensor({4, 64}, f16(), rows_over(2))), 2u);
  EXPECT_EQ(grid_fragments(tensor({4, 64}, f16(), rows_over(2)), tensor({4, 64}, f16(), rows_over(4))), 2u);
  // Equal grids count the whole shard in 16,592-byte fragments.
  EXPECT_EQ(grid_fragments(tensor({16592}, f8(), single_tile()), tensor({16592}, f8(), single_tile())), 1u);
  EXPECT_EQ(grid_fragments(tensor({16593}, f8(), single_tile()), tensor({16593}, f8(), single_tile())), 2u);
}

TEST(GridFragments, RefusesPairsItCannotCount) {
  const TensorType base = tensor({4, 64}, f16(), rows_over(4));
  EXPECT_FALSE(grid_fragments(base, tensor({4, 64}, f32(), rows_over(2))));
  EXPECT_FALSE(grid_fragments(base, tensor({8, 32}, f16(), rows_over(2))));
  EXPECT_FALSE(grid_fragments(base, tensor({4, 64}, f16(), rows_over(2, amp(AmpOrder::Left)))));
  EXPECT_FALSE(grid_fragments(tensor({4, 64}, f8(1), rows_over(4)), tensor({4, 64}, f8(2), rows_over(2))));
  EXPECT_FALSE(grid_fragments(base, tensor({4, 64}, f16(), linear_layout(4))));
  // Block-major grids that differ are never counted.
  EXPECT_FALSE(grid_fragments(tensor({32, 64}, f16(), rows_over(2, block_matrix(16, 16))),
                              tensor({32, 64}, f16(), rows_over(4, block_matrix(16, 16)))));
}

TEST(TensorMemory, CountsTheLargestShardInItsMemoryClass) {
  // Rows of 10 over 4 tiles take 3, 3, 2, 2: the largest shard is 3 × 8 F32 elements.
  const Layout standard = make_layout(row_major_order(), 4, {cut(from_start(0), 4)});
  Layout interleaved = standard;
  interleaved.memory_class = MemoryClass::Zur21Interleaved;
  using zur_codegen::estimate::memory::maximum_shard_bytes;
  using zur_codegen::estimate::memory::MemoryUsage;
  using zur_codegen::estimate::memory::tensor_memory;
  EXPECT_EQ(maximum_shard_bytes(tensor({10, 8}, f32(), standard)), 96u);
  EXPECT_EQ(tensor_memory(tensor({10, 8}, f32(), standard)), (MemoryUsage{96, 0}));
  EXPECT_EQ(tensor_memory(tensor({10, 8}, f32(), interleaved)), (MemoryUsage{0, 96}));
  const Layout broken = make_layout(row_major_order(), 3, {cut(from_start(0), 2)});
  EXPECT_EQ(maximum_shard_bytes(tensor({10, 8}, f32(), broken)), UINT64_MAX);
}

}  // namespace

}  // namespace estimate_conversion_test
