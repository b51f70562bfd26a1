/*
 * Checks how the wishes of consumers reach the operation that produces a value. OutputDemands
 * walks a list of operations and keeps, per value, a sorted set of demands made of an element
 * order, a group count and an extent multiple; it also hands demands back through GELUs and views.
 * OutputDemand::matches then judges a concrete layout against one demand, with the orientation
 * class deciding which orders can stand in for each other. The last test covers the more direct
 * route, complete layouts taken from the attentions that read a value.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "candidates_test_support.hpp"
#include "zur-codegen/mid/candidates/demand/output_demands.hpp"
#include "zur-codegen/mid/candidates/direct_consumer_layouts.hpp"
#include "zur-codegen/mid/candidates/orientation_class.hpp"
#include "zur-common/debug.hpp"

namespace candidates_demand_test {

namespace {

using namespace candidates_test;
using mid::candidates::demand::OutputDemand;
using mid::candidates::demand::OutputDemands;
using mid::layout::AmpOrder;
using mid::layout::AxisTiling;
using mid::layout::TensorAxis;
using mid::layout::TensorTiling;

graph::ValueId v(std::uint32_t i) { return graph::ValueId{i}; }

// A config with an empty catalogue, so only the rules under test add demands.
mid::PipelineConfig bare(std::uint16_t tiles) {
  mid::PipelineConfig config(tiles);
  config.operator_candidates.clear();
  return config;
}

TEST(OutputDemands, PassThroughGeluAndSplitHeadsViewToAnAttentionProducer) {
  // v0 -Gelu-> v1 -View(split 2, merge 0, factor 12)-> v2 (query of an attention)
  const std::vector<graph::Operation> ops{
      operation(0, graph::OperationKind{graph::Gelu{}}, {0}, {1}),
      operation(1, view_kind(2, 0, 12), {1}, {2}),
      operation(2, attention_kind(), {2, 3, 4}, {5}),
  };
  const std::map<graph::ValueId, graph::TensorShape> shapes{
      {v(0), {1, 128, 768}}, {v(1), {1, 128, 768}}, {v(2), {12, 128, 64}}, {v(3), {12, 128, 64}}, {v(4), {12, 128, 64}}};
  // The view splits the last axis, 768 = 12 * 64, and merges the factor into axis 0, 1 to 12. A
  // demand on the heads therefore becomes one for 12 groups along the unsplit width on v1, and the
  // GELU passes it to v0 unchanged.
  const OutputDemands demands(ops, shapes, bare(1472));
  const OutputDemand query{amp(AmpOrder::Left), 1, 1};
  EXPECT_EQ(std::vector<OutputDemand>(demands.of(v(2)).begin(), demands.of(v(2)).end()), std::vector{query});
  const OutputDemand grouped{amp(AmpOrder::Left), 12, 1};
  EXPECT_EQ(std::vector<OutputDemand>(demands.of(v(1)).begin(), demands.of(v(1)).end()), std::vector{grouped});
  EXPECT_EQ(std::vector<OutputDemand>(demands.of(v(0)).begin(), demands.of(v(0)).end()), std::vector{grouped});
  // The debug text pins the field names and their order besides the values.
  EXPECT_EQ(zur_common::debug_string(demands.of(v(3))[0]),
            "OutputDemand { order: Amp(TransposedRight), groups: 1, extent_multiple: 1 }");
  // A value that no operation mentions has an empty range, so callers need no lookup check first.
  EXPECT_TRUE(demands.of(v(9)).empty());

  // A merge axis of 1 with a rank-3 input passes nothing on.
  std::vector<graph::Operation> merged = ops;
  merged[1] = operation(1, view_kind(2, 1, 12), {1}, {2});
  const OutputDemands none(merged, shapes, bare(1472));
  EXPECT_TRUE(none.of(v(1)).empty());
  EXPECT_TRUE(none.of(v(0)).empty());
}

TEST(OutputDemands, InsertKeepsOneSortedCopy) {
  OutputDemands demands;
  // Nine insertions with two repeats, the left AMP demand and the plain row-major one, leave
  // seven.
  const std::vector<OutputDemand> inserted{
      {amp(AmpOrder::TransposedLeft), 1, 32}, {row_major(), 4, 1},          {matrix(64, 16), 1, 1},
      {amp(AmpOrder::Left), 1, 32},           {matrix(16, 16), 1, 1},       {row_major(), 1, 1},
      {amp(AmpOrder::Left), 1, 32},           {transposed_matrix(), 1, 1}, {row_major(), 1, 1}};
  for (const auto& d : inserted) demands.insert(v(1), d);
  // Sorted by kind of order first: row-major, matrix, transposed matrix, AMP. Within a kind the
  // order's own parameters decide, 16 before 64, and then the groups, 1 before 4.
  const std::vector<OutputDemand> expected{
      {row_major(), 1, 1},          {row_major(), 4, 1},           {matrix(16, 16), 1, 1},
      {matrix(64, 16), 1, 1},       {transposed_matrix(), 1, 1},   {amp(AmpOrder::Left), 1, 32},
      {amp(AmpOrder::TransposedLeft), 1, 32}};
  EXPECT_EQ(std::vector<OutputDemand>(demands.of(v(1)).begin(), demands.of(v(1)).end()), expected);
}

TEST(OutputDemands, FpEightGemmsAndCatalogueTemplates) {
  const std::vector<graph::Operation> ops{operation(7, gemm_kind(), {0, 1}, {2})};
  const std::map<graph::ValueId, graph::TensorShape> shapes{{v(0), {1, 64, 64}}, {v(1), {1, 64, 128}}};
  auto config = bare(64);
  // The precision is looked up by operation id, so the key must be the 7 given to the operation
  // above. FP8 raises the extent multiple to 32 for both operands and asks for a transposed-left
  // right operand, where the plain catalogue asks for a 64 by 16 matrix.
  config.gemm_precisions[graph::OperationId{7}] = f8(-2);
  const OutputDemands fp8(ops, shapes, config);
  EXPECT_EQ(fp8.of(v(0))[0], (OutputDemand{amp(AmpOrder::Left), 1, 32}));
  EXPECT_EQ(fp8.of(v(1))[0], (OutputDemand{amp(AmpOrder::TransposedLeft), 1, 32}));

  // The default catalogue offers no FP8 GEMM; its concrete GEMM templates
  // ask for their operand orders.
  const OutputDemands plain(ops, shapes, mid::PipelineConfig(64));
  const auto left = plain.of(v(0));
  const auto right = plain.of(v(1));
  EXPECT_EQ(std::vector<OutputDemand>(left.begin(), left.end()), (std::vector<OutputDemand>{{amp(AmpOrder::Left), 1, 1}}));
  EXPECT_EQ(std::vector<OutputDemand>(right.begin(), right.end()), (std::vector<OutputDemand>{{matrix(64, 16), 1, 1}}));
}

TEST(OutputDemand, OrientationClasses) {
  using mid::candidates::OrientationClass;
  using mid::candidates::orientation_class;
  // Orders of one class can satisfy each other's demands: in the Matches test a block-major matrix
  // meets a transposed-left demand but not a left one. Row-major and the AMP output orders have no
  // class.
  EXPECT_EQ(orientation_class(matrix()), OrientationClass::A);
  EXPECT_EQ(orientation_class(amp(AmpOrder::TransposedLeft)), OrientationClass::A);
  EXPECT_EQ(orientation_class(transposed_matrix(16, 16)), OrientationClass::B);
  EXPECT_EQ(orientation_class(amp(AmpOrder::Left)), OrientationClass::B);
  EXPECT_EQ(orientation_class(amp(AmpOrder::TransposedRight)), OrientationClass::B);
  EXPECT_EQ(orientation_class(row_major()), std::nullopt);
  EXPECT_EQ(orientation_class(amp(AmpOrder::Output)), std::nullopt);
  EXPECT_EQ(orientation_class(amp(AmpOrder::TransposedOutput)), std::nullopt);
}

// The block is also the padding multiple, so partitions times block gives the padded axis: 3 * 64
// covers the 192 columns used below.
AxisTiling cut(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, std::uint16_t groups = 1) {
  return AxisTiling{.axis = axis,
                    .partitions = partitions,
                    .padding_groups = groups,
                    .block_size = block,
                    .padding_multiple = block,
                    .shard_padding_multiple = 1,
                    .padding = mid::layout::Padding::Zero,
                    .tile_stride = std::nullopt};
}

// The tile count must agree with the partitions of the axes for the layout to resolve. One tile
// and no axes places the whole tensor on that tile.
Layout laid(ElementOrder order, std::uint16_t tiles, std::vector<AxisTiling> axes) {
  return Layout{.order = std::move(order),
                .tiling = TensorTiling{.tile_count = tiles, .replicas = 1, .axes = std::move(axes)},
                .memory_class = mid::layout::MemoryClass::Zur21Standard};
}

TEST(OutputDemand, Matches) {
  const TensorAxis last{TensorAxis::FromEnd{1}};
  const TensorAxis rows{TensorAxis::FromEnd{2}};
  const graph::TensorShape shape{64, 192};
  struct Case {
    const char* name;
    OutputDemand demand;
    Layout layout;
    bool matches;
  };
  // On the shape 64 by 192, three column shards of 64 are multiples of 32 but not of 128, and four
  // row shards of 16 satisfy 16 but not 32. Three groups take 192 / 3 = 64 columns each, one shard
  // apiece; two groups would cut through the middle shard. The unresolvable layout spreads 3
  // partitions over 5 tiles and counts as no match.
  const std::vector<Case> cases{
      {"block-major matrix for a transposed-left demand", {amp(AmpOrder::TransposedLeft), 1, 1},
       laid(matrix(), 1, {}), true},
      {"block-major matrix for a left demand", {amp(AmpOrder::Left), 1, 1}, laid(matrix(), 1, {}), false},
      {"AMP output for a left demand", {amp(AmpOrder::Left), 1, 1}, laid(amp(AmpOrder::Output), 1, {}), false},
      {"row-major only against row-major", {row_major(), 1, 1}, laid(amp(AmpOrder::Output), 1, {}), false},
      // Columns cut in 3 shards of 64: multiples of 32 along the last axis.
      {"extents on the last axis", {amp(AmpOrder::Left), 1, 32}, laid(amp(AmpOrder::Left), 3, {cut(last, 3, 64)}),
       true},
      {"extents not a multiple", {amp(AmpOrder::Left), 1, 128}, laid(amp(AmpOrder::Left), 3, {cut(last, 3, 64)}),
       false},
      // Class A demands look at the rows: 4 shards of 16 rows.
      {"extents on the rows for class A", {amp(AmpOrder::TransposedLeft), 1, 16},
       laid(matrix(), 4, {cut(rows, 4, 16)}), true},
      {"rows shorter than the multiple", {amp(AmpOrder::TransposedLeft), 1, 32},
       laid(matrix(), 4, {cut(rows, 4, 16)}), false},
      {"a layout that does not resolve", {amp(AmpOrder::Left), 1, 32},
       laid(amp(AmpOrder::Left), 5, {cut(last, 3, 64)}), false},
      {"groups through padding groups", {amp(AmpOrder::Left), 3, 1},
       laid(amp(AmpOrder::Left), 3, {cut(last, 3, 64, 3)}), true},
      {"groups through partitions and extents", {amp(AmpOrder::Left), 3, 1},
       laid(amp(AmpOrder::Left), 3, {cut(last, 3, 64)}), true},
      {"groups that do not divide the partitions", {amp(AmpOrder::Left), 2, 1},
       laid(amp(AmpOrder::Left), 3, {cut(last, 3, 64)}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.demand.matches(c.layout, shape), c.matches) << c.name;
}

TEST(DirectConsumerLayouts, AttentionPositionsWithoutRepeats) {
  // v1 is read as query and key by one attention and as value by another.
  const std::vector<graph::Operation> ops{operation(0, attention_kind(), {1, 1, 2}, {3}),
                                          operation(1, graph::OperationKind{graph::Add{}}, {1, 1}, {4}),
                                          operation(2, attention_kind(), {5, 6, 1}, {7}),
                                          operation(3, attention_kind(), {1, 8, 9}, {10})};
  const auto layouts = mid::candidates::direct_consumer_layouts(ops, v(1), {12, 577, 64}, 1472);
  // Four attention uses of v1 give three layouts, since the query use in the last operation
  // repeats the first. The Add reads v1 as well but contributes nothing.
  ASSERT_EQ(layouts.size(), 3u);
  auto query = Layout::attention_output(12, 122);
  query.order = amp(AmpOrder::Left);
  EXPECT_EQ(layouts[0], query);
  EXPECT_EQ(layouts[1], Layout::attention_key(12, 10));
  // 12 heads by 10 key partitions. The value layout shares this tiling, so each block of values
  // lies on the tile of its keys, and only the order differs.
  EXPECT_EQ(layouts[1].tiling.tile_count, 120);
  EXPECT_EQ(layouts[2].order, matrix(64, 16));
  EXPECT_EQ(layouts[2].tiling, Layout::attention_key(12, 10).tiling);

  // Zero heads give no grid, 65536 is one more than a 16-bit partition count can hold, and a rank
  // of 1 has no head and row axes.
  for (const graph::TensorShape& shape : {graph::TensorShape{0, 64, 64}, graph::TensorShape{65536, 64, 64},
                                          graph::TensorShape{64}}) {
    EXPECT_TRUE(mid::candidates::direct_consumer_layouts(ops, v(1), shape, 1472).empty());
  }
  // More heads than tiles leave no grid at all.
  EXPECT_TRUE(mid::candidates::direct_consumer_layouts(ops, v(1), {12, 64, 64}, 8).empty());
}

}  // namespace

}  // namespace candidates_demand_test
