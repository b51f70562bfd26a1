/*
 * Checks how attention operations and GEMMs are turned into operator plans and how those plans are
 * varied or filtered. The attention tests start from append_attention_plans, whose flash and
 * materialized plans come in a fixed order; product_variants then spreads the materialized one
 * over separate grids for its two products, and the retain functions thin a list in place. The
 * GEMM and aliasing tests start from a catalogue candidate and check what a rule derives from its
 * requirements. Nothing is shared between tests; each builds its own config and inputs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "candidates_test_support.hpp"
#include "zur-codegen/mid/candidates/attention/attention_plans.hpp"
#include "zur-codegen/mid/candidates/attention/product_variants.hpp"
#include "zur-codegen/mid/candidates/independent_parameter_storage.hpp"
#include "zur-codegen/mid/candidates/packed_gemm_output.hpp"
#include "zur-codegen/mid/candidates/resolved_output_aliasing.hpp"
#include "zur-codegen/mid/catalogue.hpp"

namespace candidates_attention_test {

namespace {

using namespace candidates_test;
using mid::layout::AmpOrder;
using mid::op::OperatorDispatch;
using mid::op::OperatorPlan;
using mid::op::ProductGrid;
namespace att = mid::candidates::attention;

// Query, key and value share one shape and format. A test that needs more keys than queries
// overwrites inputs[1].shape afterwards.
std::vector<TensorType> attention_inputs(std::uint32_t heads, std::uint32_t rows, std::uint32_t width) {
  const TensorType t{{heads, rows, width}, TensorFormat{f16(), Layout::attention_output(1, 1)}};
  return {t, t, t};
}

// The reference points into the plan, so the plan must outlive it. A plan of another dispatch
// makes std::get throw, which fails the test instead of reading a wrong alternative.
const OperatorDispatch::Attention& attention_of(const OperatorPlan& plan) {
  return std::get<OperatorDispatch::Attention>(plan.dispatch.value);
}

TEST(AttentionPlans, TwelveHeadsOnAFullDevice) {
  const auto inputs = attention_inputs(12, 577, 64);
  mid::PipelineConfig config(1472);
  // Under SharedRows the list holds just the flash plan and then the materialized plan. The
  // indices 0 and 1 here and in the helpers below depend on that order.
  config.attention_products = mid::AttentionProducts::SharedRows;
  std::vector<OperatorPlan> plans;
  ASSERT_TRUE(att::append_attention_plans(operation(0, attention_kind(), {0, 1, 2}, {3}), inputs, config, plans));
  ASSERT_EQ(plans.size(), 2u);
  const auto& flash = attention_of(plans[0]);
  const auto& materialized = attention_of(plans[1]);
  EXPECT_FALSE(flash.materialized);
  EXPECT_EQ(flash.key_block_rows, 64u);
  EXPECT_TRUE(materialized.materialized);
  // The materialized plan takes all keys as one block: 577 rows padded up to ten blocks of 64 make
  // 640. The flash plan works through 64 rows at a time.
  EXPECT_EQ(materialized.key_block_rows, 640u);
  EXPECT_EQ(materialized.padded_query_dimension, 64u);
  EXPECT_EQ(materialized.padded_value_dimension, 64u);

  // t = 1472 / 12 = 122 query rows per head, h = min(122, ceil(577 / 64)) = 10 key partitions.
  const auto& reqs = plans[0].requirements;
  // 12 heads of 122 row partitions make 1464, so 8 of the 1472 tiles stay out of the grid. Query
  // and output agree in everything but the element order, which is why the expected query layout
  // is built from the output one.
  auto query = Layout::attention_output(12, 122);
  query.order = amp(AmpOrder::Left);
  EXPECT_EQ(reqs.inputs[0].format.layout, query);
  EXPECT_EQ(reqs.inputs[1].format.layout, Layout::attention_key(12, 10));
  EXPECT_EQ(reqs.inputs[2].format.layout.order, matrix(64, 16));
  EXPECT_EQ(reqs.output.format.layout, Layout::attention_output(12, 122));
  EXPECT_EQ(reqs.inputs[0].materialization, mid::op::OperandMaterialization::DispatchSlices);
  EXPECT_EQ(reqs.output.materialization, mid::op::OperandMaterialization::Complete);

  // The strategy filter keeps one kind of attention plan, and others alike.
  auto flash_only = plans;
  // The filter edits the vector it is given, so each strategy gets a fresh copy of both plans.
  att::retain_attention_strategy(flash_only, mid::AttentionStrategy::Flash);
  ASSERT_EQ(flash_only.size(), 1u);
  EXPECT_FALSE(attention_of(flash_only[0]).materialized);
  auto materialized_only = plans;
  att::retain_attention_strategy(materialized_only, mid::AttentionStrategy::Materialized);
  ASSERT_EQ(materialized_only.size(), 1u);
  EXPECT_TRUE(attention_of(materialized_only[0]).materialized);
}

// Both cases leave the list empty, and the return value tells them apart: true for the operation
// built with attention_kind(true), false for a key of zero rows.
TEST(AttentionPlans, WhatGetsNoPlans) {
  const mid::PipelineConfig config(1472);
  std::vector<OperatorPlan> plans;
  EXPECT_TRUE(att::append_attention_plans(operation(0, attention_kind(true), {0, 1, 2}, {3}),
                                          attention_inputs(12, 577, 64), config, plans));
  EXPECT_TRUE(plans.empty());
  // A key without rows empties the operation's whole list.
  auto inputs = attention_inputs(12, 577, 64);
  inputs[1].shape = {12, 0, 64};
  EXPECT_FALSE(att::append_attention_plans(operation(0, attention_kind(), {0, 1, 2}, {3}), inputs, config, plans));
  EXPECT_TRUE(plans.empty());
}

// Makes the base that product_variants expands. Planning under SharedRows and without scales puts
// the materialized plan at index 1 whatever the config asks for; the config's scales are then
// written straight into the dispatch, so a test can also pass a pair outside the accepted range.
// If planning yields fewer than two plans, at(1) throws.
OperatorPlan materialized_base(const mid::PipelineConfig& config, const std::vector<TensorType>& inputs) {
  auto shared = config;
  shared.attention_products = mid::AttentionProducts::SharedRows;
  shared.attention_fp8_scales = {};
  std::vector<OperatorPlan> plans;
  att::append_attention_plans(operation(0, attention_kind(), {0, 1, 2}, {3}), inputs, shared, plans);
  auto plan = plans.at(1);
  std::get<OperatorDispatch::Attention>(plan.dispatch.value).fp8_scales = config.attention_fp8_scales;
  return plan;
}

// Three query-key choices, two grids and none, each combine with 17 probability-value choices, two
// row counts by eight inner counts and none: 3 * 17 = 51. In the grids, 37 is 577 / 16 rounded up
// and 4 is 64 / 16. The largest ones, 2 * 37 * 1 = 74 and 2 * 4 * 8 = 64, stay within the 122
// tiles of a head.
TEST(ProductVariants, AutomaticGridsQueryKeyOuter) {
  // Q = 2 query rows, K = 577 keys, V = 64 values, T = 1464 / 12 = 122 tiles per head.
  const auto inputs = attention_inputs(12, 2, 64);
  auto with_keys = inputs;
  with_keys[1].shape = {12, 577, 64};
  mid::PipelineConfig config(1464);
  const auto variants = att::product_variants(materialized_base(config, with_keys), with_keys, config);
  ASSERT_EQ(variants.size(), 51u);
  std::vector<std::optional<ProductGrid>> qk;
  // The query-key choice is the outer loop, so every 17th variant starts a new one. A change in
  // the number of probability-value choices has to change this stride too.
  for (std::size_t i = 0; i < variants.size(); i += 17) qk.push_back(attention_of(variants[i]).query_key);
  EXPECT_EQ(qk, (std::vector<std::optional<ProductGrid>>{ProductGrid{1, 37, 1}, ProductGrid{2, 37, 1}, std::nullopt}));
  std::vector<std::optional<ProductGrid>> pv;
  for (std::size_t i = 0; i < 17; ++i) {
    pv.push_back(attention_of(variants[i]).probability_value);
    EXPECT_EQ(attention_of(variants[i]).query_key, (ProductGrid{1, 37, 1}));
  }
  // Rows vary slowest and inner partitions fastest, and the choice without a grid comes last. The
  // comparison is of whole vectors, so it pins the order as well as the content.
  std::vector<std::optional<ProductGrid>> expected_pv;
  for (std::uint16_t rows : {1, 2}) {
    for (std::uint16_t inner = 1; inner <= 8; ++inner) expected_pv.push_back(ProductGrid{rows, 4, inner});
  }
  expected_pv.push_back(std::nullopt);
  EXPECT_EQ(pv, expected_pv);
}

TEST(ProductVariants, ProductSettingsAndFpEightScales) {
  auto inputs = attention_inputs(12, 2, 64);
  inputs[1].shape = {12, 577, 64};
  mid::PipelineConfig config(1464);
  // The counterpart of materialized_base for the flash plan at index 0. It shows below that a
  // flash plan yields no variants, with or without scales, since only the materialized form is
  // spread over product grids.
  const auto flash = [&](const mid::PipelineConfig& c) {
    auto shared = c;
    shared.attention_products = mid::AttentionProducts::SharedRows;
    shared.attention_fp8_scales = {};
    std::vector<OperatorPlan> plans;
    att::append_attention_plans(operation(0, attention_kind(), {0, 1, 2}, {3}), inputs, shared, plans);
    auto plan = plans.at(0);
    std::get<OperatorDispatch::Attention>(plan.dispatch.value).fp8_scales = c.attention_fp8_scales;
    return plan;
  };

  config.attention_products = mid::AttentionProducts::QkOnly;
  EXPECT_TRUE(att::product_variants(flash(config), inputs, config).empty());
  const auto qk_only = att::product_variants(materialized_base(config, inputs), inputs, config);
  // QkOnly leaves the two query-key grids, each without a probability-value grid; the pairing with
  // no grid at all is not offered.
  ASSERT_EQ(qk_only.size(), 2u);
  for (const auto& p : qk_only) EXPECT_EQ(attention_of(p).probability_value, std::nullopt);

  config.attention_products = mid::AttentionProducts::Automatic;
  config.attention_fp8_scales = {std::int8_t{3}, std::nullopt};
  EXPECT_TRUE(att::product_variants(flash(config), inputs, config).empty());
  const auto scaled = att::product_variants(materialized_base(config, inputs), inputs, config);
  // The first scale belongs to the query-key product, and a scaled product must have a grid of its
  // own. That drops the choice without a query-key grid and leaves 2 * 17 = 34. The second product
  // is unscaled and keeps its choice without a grid, once for each query-key grid, hence the 2
  // counted below.
  ASSERT_EQ(scaled.size(), 2u * 17u);
  std::size_t without_pv = 0;
  for (const auto& p : scaled) {
    EXPECT_TRUE(attention_of(p).query_key.has_value());
    without_pv += attention_of(p).probability_value.has_value() ? 0 : 1;
  }
  EXPECT_EQ(without_pv, 2u);

  config.attention_products = mid::AttentionProducts::SharedRows;
  EXPECT_TRUE(att::product_variants(materialized_base(config, inputs), inputs, config).empty());
  config.attention_products = mid::AttentionProducts::Automatic;
  // 16 and -17 lie one step outside the accepted scales of -16 to 15. One bad scale in either
  // position is enough to empty the list.
  for (const auto& scales : std::vector<std::array<std::optional<std::int8_t>, 2>>{
           {std::int8_t{16}, std::nullopt}, {std::nullopt, std::int8_t{-17}}}) {
    config.attention_fp8_scales = scales;
    EXPECT_TRUE(att::product_variants(materialized_base(config, inputs), inputs, config).empty());
  }
  config.attention_fp8_scales = {std::int8_t{-16}, std::int8_t{15}};
  // Both ends of the range are accepted. With both products scaled, neither may go without a grid,
  // so 2 * 16 = 32 variants remain of the 51.
  EXPECT_EQ(att::product_variants(materialized_base(config, inputs), inputs, config).size(), 2u * 16u);

  // A plan of another dispatch passes alone.
  const auto gelu = mid::catalogue::format_preserving_unary_candidate(
      mid::op::MidOperator{mid::op::MidOperator::Gelu{}}, TensorFormat{f16(), Layout::amp_left(64, 4)});
  EXPECT_EQ(att::product_variants(gelu.plan, inputs, config), std::vector{gelu.plan});
}

// The list holds an attention plan without scales, the same plan with the pair {3, none}, and a
// GELU plan. An empty pair filters nothing. A pair with a scale keeps exact matches only, so the
// GELU plan goes as well as the unscaled attention.
TEST(AttentionPlans, FpEightScaleFilterKeepsExactPairs) {
  mid::PipelineConfig config(1464);
  auto inputs = attention_inputs(12, 2, 64);
  std::vector<OperatorPlan> plans{materialized_base(config, inputs)};
  auto other = plans[0];
  std::get<OperatorDispatch::Attention>(other.dispatch.value).fp8_scales = {std::int8_t{3}, std::nullopt};
  plans.push_back(other);
  plans.push_back(mid::catalogue::format_preserving_unary_candidate(mid::op::MidOperator{mid::op::MidOperator::Gelu{}},
                                                                    TensorFormat{f16(), Layout::amp_left(64, 4)})
                      .plan);
  auto unfiltered = plans;
  att::retain_attention_fp8_scales(unfiltered, {});
  EXPECT_EQ(unfiltered.size(), 3u);
  att::retain_attention_fp8_scales(plans, {std::int8_t{3}, std::nullopt});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0], other);
}

// Base plan of the two GEMM tests below. Its right operand is block-major in 64 by 16 blocks and
// its left operand is not, which decides which of them can get independent storage.
OperatorPlan output_stationary_gemm(const Precision& multiply) {
  const auto candidate =
      mid::catalogue::amp_grid_gemm_operator_candidate(multiply, 64, 16, 64, 4, 2, 2, false, 1, false);
  return candidate.plan;
}

// Only the requirements change: operand and result axes gain shard padding and the result order
// becomes the transposed block order, while the dispatch stays equal. An F32 product and one split
// into a parallel reduction have no packed form.
TEST(PackedGemmOutput, PadsTheMatrixAxesAndTransposesTheResult) {
  const auto plan = output_stationary_gemm(f16());
  const auto packed = mid::candidates::packed_gemm_output(plan, {1, 128, 256});
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->requirements.output.format.layout.order, transposed_matrix(64, 16));
  const auto& left_rows = packed->requirements.inputs[0].format.layout.tiling.axes[0];  // rows(h)
  EXPECT_EQ(left_rows.shard_padding_multiple, 16u);
  EXPECT_EQ(left_rows.padding, mid::layout::Padding::Zero);
  const auto& out = packed->requirements.output.format.layout.tiling.axes;
  // The transposed blocks are 16 rows by 64 columns, so the last axis pads to 64 and the others to
  // 16.
  for (const auto& a : out) {
    const bool columns = a.axis == mid::layout::TensorAxis{mid::layout::TensorAxis::FromEnd{1}};
    EXPECT_EQ(a.shard_padding_multiple, columns ? 64u : 16u);
  }
  EXPECT_EQ(packed->dispatch, plan.dispatch);

  EXPECT_FALSE(mid::candidates::packed_gemm_output(output_stationary_gemm(f32()), {1, 128, 256}));
  auto split = plan;
  // The copy differs from the accepted plan in its distribution alone, so the refusal can come
  // from nothing else.
  std::get<OperatorDispatch::BlockedGemm>(split.dispatch.value).distribution =
      mid::op::GemmDistribution{mid::op::GemmDistribution::ParallelReduction{.result_row_partitions = 2, .reduction_staging = {}}};
  EXPECT_FALSE(mid::candidates::packed_gemm_output(split, {1, 128, 256}));
}

TEST(IndependentParameterStorage, FewestBlocksPerTileOnTheMostTiles) {
  const auto plan = output_stationary_gemm(f16());
  // The right matrix of 1024 by 4096 gives 1024 / 64 = 16 row blocks and 4096 / 64 = 64 column
  // blocks. 16 * 64 = 1024 tiles fit in the 1472 of the config.
  const std::vector<TensorType> inputs{TensorType{{1, 512, 1024}, plan.requirements.inputs[0].format},
                                       TensorType{{1, 1024, 4096}, plan.requirements.inputs[1].format}};
  const auto variants = mid::candidates::independent_parameter_storage(plan, inputs, 1, mid::PipelineConfig(1472));
  ASSERT_EQ(variants.size(), 1u);
  // R = 16 row blocks, C = 64 column blocks: one block per tile on 16 x 64 tiles.
  const auto& l = variants[0].requirements.inputs[1].format.layout;
  EXPECT_EQ(l.tiling.tile_count, 1024);
  ASSERT_EQ(l.tiling.axes.size(), 2u);
  EXPECT_EQ(l.tiling.axes[0].partitions, 64);
  EXPECT_EQ(l.tiling.axes[0].block_size, 64u);
  // Columns come first with a stride of 1, so neighbouring column blocks of a row lie on
  // neighbouring tiles.
  EXPECT_EQ(l.tiling.axes[0].tile_stride, std::optional<std::uint16_t>(1));
  EXPECT_EQ(l.tiling.axes[1].partitions, 16);
  EXPECT_EQ(l.tiling.axes[1].block_size, 64u);
  EXPECT_EQ(l.order, matrix(64, 16));
  EXPECT_EQ(l.memory_class, plan.requirements.inputs[1].format.layout.memory_class);

  // The left operand is not block-major; an empty matrix has no grid.
  EXPECT_TRUE(mid::candidates::independent_parameter_storage(plan, inputs, 0, mid::PipelineConfig(1472)).empty());
  auto empty = inputs;
  empty[1].shape = {1, 0, 4096};
  EXPECT_TRUE(mid::candidates::independent_parameter_storage(plan, empty, 1, mid::PipelineConfig(1472)).empty());
}

TEST(ResolvedOutputAliasing, KeepsInputsStoredLikeTheOutput) {
  const TensorFormat format{f16(), Layout::amp_left(64, 4)};
  OperatorPlan plan = mid::catalogue::format_preserving_unary_candidate(
                          mid::op::MidOperator{mid::op::MidOperator::Add{}}, format)
                          .plan;
  // The unary candidate has a single input; repeating its requirement makes the two operands that
  // the alias list {0, 1} names.
  plan.requirements.inputs.push_back(plan.requirements.inputs[0]);
  plan.requirements.output_aliasing = mid::op::OutputAliasing{mid::op::OutputAliasing::MayAliasInputs{{0, 1}}};
  const std::vector<TensorType> inputs{TensorType{{1, 64}, format}, TensorType{{4, 64}, format}};
  // Input 0 has shape {1, 64} and is broadcast, so its storage cannot hold a {4, 64} result; only
  // input 1 stays in the list.
  EXPECT_EQ(mid::candidates::resolved_output_aliasing(plan, inputs, {4, 64}),
            (mid::op::OutputAliasing{mid::op::OutputAliasing::MayAliasInputs{{1}}}));
  plan.requirements.inputs[1].format.precision = f32();
  // What counts is the format the plan requires of the input. With F32 required there and F16 in
  // the result, no input is left, yet the answer is still MayAliasInputs with an empty list and
  // not Fresh.
  EXPECT_EQ(mid::candidates::resolved_output_aliasing(plan, inputs, {4, 64}),
            (mid::op::OutputAliasing{mid::op::OutputAliasing::MayAliasInputs{{}}}));
  plan.requirements.output_aliasing = mid::op::OutputAliasing{mid::op::OutputAliasing::Fresh{}};
  EXPECT_EQ(mid::candidates::resolved_output_aliasing(plan, inputs, {4, 64}), plan.requirements.output_aliasing);
}

}  // namespace

}  // namespace candidates_attention_test
