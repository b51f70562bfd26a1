/*
 * Checks the layout plans proposed for axis-splitting views, slices and in-place pointwise
 * operations. Each test builds an input type with a format, calls an append function that adds
 * plans to a vector, and inspects the number, order and formats of what was added. Order is part
 * of what is tested, so plans are read by index. The pointwise tests go through in_place, which
 * swaps the configured catalogue for gelu_template entries, so the tile counts on offer are known
 * exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "candidates_test_support.hpp"
#include "zur-codegen/mid/candidates/in_place_pointwise_plans.hpp"
#include "zur-codegen/mid/candidates/row_grid.hpp"
#include "zur-codegen/mid/candidates/view_plans.hpp"
#include "zur-codegen/mid/catalogue.hpp"

namespace candidates_view_plans_test {

namespace {

using namespace candidates_test;
using mid::layout::AmpOrder;
using mid::op::OperatorPlan;

// The factor 12 is taken out of axis 2 and lands on axis 0: 768 = 12 x 64, so [1, 577, 768]
// becomes [12, 577, 64].
const graph::view::AxisFactorView kSplitHeads{2, 0, 12, false};

TEST(ViewPlans, SplitHeadsWriteWhereTheAttentionReads) {
  const TensorType input{{1, 577, 768}, TensorFormat{f16(), *mid::candidates::row_grid({1, 577, 768}, 1472, 2)}};
  const mid::PipelineConfig config(1472);
  std::vector<OperatorPlan> plans;
  // The empty braces are the consumer layouts. With none given, this F16 row-grid input gets the
  // three attention layouts.
  mid::candidates::append_view_plans(kSplitHeads, input, {12, 577, 64}, config, {}, plans);
  ASSERT_EQ(plans.size(), 3u);
  auto query = Layout::attention_output(12, 122);
  query.order = amp(AmpOrder::Left);
  auto values = Layout::attention_key(12, 10);
  values.order = matrix(64, 16);
  const std::vector<Layout> expected{query, Layout::attention_key(12, 10), values};
  for (std::size_t i = 0; i < plans.size(); ++i) {
    EXPECT_EQ(plans[i].requirements.output.format.layout, expected[i]) << i;
    EXPECT_EQ(plans[i].requirements.inputs[0].format, input.format);
    // This must be an ASSERT, because the next lines dereference the optional and reading an empty
    // one is undefined.
    ASSERT_TRUE(plans[i].deferred_output.has_value());
    EXPECT_EQ(plans[i].deferred_output->source_input, 0u);
    EXPECT_EQ(plans[i].deferred_output->transform, kSplitHeads);
    EXPECT_EQ(plans[i].deferred_output->unfused_cycles, 0u);
    EXPECT_TRUE(std::holds_alternative<mid::op::OperatorDispatch::View>(plans[i].dispatch.value));
  }

  // Direct consumer layouts replace the attention layouts, in their order.
  std::vector<OperatorPlan> direct;
  // Reversed and one short of the attention list, so a match proves that the caller's list sets
  // both the order and the number of plans.
  const std::vector<Layout> consumers{expected[2], expected[0]};
  mid::candidates::append_view_plans(kSplitHeads, input, {12, 577, 64}, config, consumers, direct);
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct[0].requirements.output.format.layout, expected[2]);
  EXPECT_EQ(direct[1].requirements.output.format.layout, expected[0]);
}

TEST(ViewPlans, GenericPlanOnRowGrids) {
  const mid::PipelineConfig config(1472);
  // EXPECT with an explicit return stands in for ASSERT, whose macros can only be used in
  // functions returning void. A wrong count yields a default plan instead of indexing an empty
  // vector.
  const auto generic_only = [&](const TensorType& input, const graph::TensorShape& output) {
    std::vector<OperatorPlan> plans;
    mid::candidates::append_view_plans(kSplitHeads, input, output, config, {}, plans);
    EXPECT_EQ(plans.size(), 1u);
    if (plans.size() != 1) return OperatorPlan{};
    EXPECT_FALSE(plans[0].deferred_output.has_value());
    return plans[0];
  };
  const auto fp8 = generic_only(TensorType{{1, 577, 768}, TensorFormat{f8(), Layout::amp_left(64, 4)}}, {12, 577, 64});
  EXPECT_EQ(fp8.requirements.inputs[0].format.layout, Layout::amp_left(64, 4));
  EXPECT_EQ(fp8.requirements.output.format, (TensorFormat{f8(), *mid::candidates::row_grid({12, 577, 64}, 1472, 2)}));
  // The grid uses 577 tiles, the extent of the middle axis, out of the 1472 available.
  EXPECT_EQ(fp8.requirements.output.format.layout.tiling.tile_count, 577);
  // 65536 is one more than a 16-bit count can hold. With that many rows an F16 input also ends
  // with the single plan without a deferred output; the lambda does the checking, so its result is
  // dropped.
  generic_only(TensorType{{1, 65536, 768}, TensorFormat{f16(), Layout::amp_left(64, 4)}}, {12, 65536, 64});

  // A linear input is re-laid on its own row grid.
  Layout linear = *mid::candidates::row_grid({96}, 4, 1);
  // The layout now differs from the expected one in two ways: its axis is linear and it was built
  // for at most 4 tiles, not 1472.
  linear.tiling.axes[0].axis = mid::layout::TensorAxis{mid::layout::TensorAxis::Linear{}};
  const graph::view::AxisFactorView flatten{0, 1, 2, true};
  std::vector<OperatorPlan> plans;
  mid::candidates::append_view_plans(flatten, TensorType{{96}, TensorFormat{f16(), linear}}, {48, 2}, config, {}, plans);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].requirements.inputs[0].format.layout, *mid::candidates::row_grid({96}, 1472, 1));
  EXPECT_EQ(plans[0].requirements.output.format.layout, *mid::candidates::row_grid({48, 2}, 1472, 2));
}

TEST(SlicePlans, TwoPlansWithoutDuplicateCheck) {
  const mid::PipelineConfig config(64);
  const Layout grid = *mid::candidates::row_grid({8, 32}, 64, 2);
  std::vector<OperatorPlan> plans;
  // The slice keeps 32 of the 64 columns, so [8, 64] becomes [8, 32].
  mid::candidates::append_slice_plans(graph::AxisSlice{1, 0, 32}, TensorType{{8, 64}, TensorFormat{f16(), grid}},
                                      {8, 32}, config, plans);
  ASSERT_EQ(plans.size(), 2u);
  // Equal plans both stay in the list, so code that needs distinct plans has to drop repeats
  // itself.
  EXPECT_EQ(plans[0], plans[1]);
  EXPECT_EQ(plans[0].requirements.output.format.layout.tiling.tile_count, 8);
}

// The shape {tiles, 1} has one row per tile, so the grid uses the full count: 64 gives 64 tiles.
// It serves just to obtain a format; the tests apply the template to inputs of other shapes.
mid::catalogue::OperatorCandidate gelu_template(std::uint16_t tiles) {
  const TensorFormat format{f16(), *mid::candidates::row_grid({tiles, 1}, tiles, 2)};
  return mid::catalogue::OperatorCandidate{mid::catalogue::format_preserving_unary_candidate(
      mid::op::MidOperator{mid::op::MidOperator::Gelu{}}, format)};
}

std::vector<OperatorPlan> in_place(const TensorType& input, std::vector<std::uint16_t> template_tiles) {
  mid::PipelineConfig config(64);
  // Without this the default candidates would add tile counts of their own and the plan counts
  // below would not hold.
  config.operator_candidates.clear();
  for (auto t : template_tiles) config.operator_candidates.push_back(gelu_template(t));
  std::vector<OperatorPlan> plans;
  mid::candidates::append_in_place_pointwise_plans(graph::OperationKind{graph::Gelu{}}, input, input.shape, config, plans);
  return plans;
}

TEST(InPlacePointwisePlans, TileCountsThatSplitFewestRows) {
  const TensorFormat rows{f16(), *mid::candidates::row_grid({32, 64}, 32, 2)};
  // 32 rows of 64: 64 tiles cut every other row, 32 tiles none: both kept, fewer tiles first.
  const auto both = in_place(TensorType{{32, 64}, rows}, {64, 32});
  ASSERT_EQ(both.size(), 2u);
  // The templates were passed with 64 first, so the order comes from the planner. Each of 32 tiles
  // holds 2,048 / 32 = 64 elements, a full row; each of 64 holds half a row.
  EXPECT_EQ(both[0].requirements.output.format.layout.tiling.tile_count, 32);
  EXPECT_EQ(both[1].requirements.output.format.layout.tiling.tile_count, 64);
  const auto& axis = both[0].requirements.inputs[0].format.layout.tiling.axes.at(0);
  EXPECT_TRUE(std::holds_alternative<mid::layout::TensorAxis::Linear>(axis.axis.value));
  EXPECT_EQ(axis.block_size, 4u);  // 8-byte alignment of F16 elements
  EXPECT_EQ(both[0].requirements.output_aliasing,
            (mid::op::OutputAliasing{mid::op::OutputAliasing::MayAliasInputs{{0}}}));
  // Writing over the input requires the same format on both sides.
  EXPECT_EQ(both[0].requirements.inputs[0].format, both[0].requirements.output.format);
  // 64 rows: neither count splits a row, so the larger alone is kept.
  const auto one = in_place(TensorType{{64, 64}, rows}, {64, 32});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].requirements.output.format.layout.tiling.tile_count, 64);
  // The first template of a tile count stands for it.
  EXPECT_EQ(in_place(TensorType{{64, 64}, rows}, {64, 64}).size(), 1u);
}

TEST(InPlacePointwisePlans, AmpLeftInputsAlsoKeepTheirOrder) {
  const TensorType input{{4, 128, 64}, TensorFormat{f16(), Layout::amp_left(64, 4)}};
  const auto plans = in_place(input, {64});
  // One template gives two plans for an AMP-left input, and the one that keeps the order comes
  // second.
  ASSERT_EQ(plans.size(), 2u);
  const auto& ordered = plans[1].requirements.output.format.layout;
  EXPECT_EQ(ordered.order, amp(AmpOrder::Left));
  EXPECT_EQ(ordered.tiling.axes.at(0).block_size, 16u);  // 32 bytes of F16
  // A precision no template takes gives nothing.
  EXPECT_TRUE(in_place(TensorType{{4, 128, 64}, TensorFormat{f32(), Layout::amp_left(64, 4)}}, {64}).empty());
}

}  // namespace

}  // namespace candidates_view_plans_test
