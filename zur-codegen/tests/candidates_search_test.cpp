/*
 * Exercises the search that turns one graph operation and its input types into candidate plans. A
 * CandidateSearch is built from the operation, the operations after it, the use counts of values,
 * the configuration and the output demands; generate then takes the concrete input types and a
 * cost model. The tests check what is rejected, what goes unpruned, when outputs may alias inputs
 * or stay unconstrained, and which group counts are proposed. Two free functions that filter and
 * multiply finished plans are tested directly on hand-made ones.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "candidates_test_support.hpp"
#include "zur-codegen/mid/candidates/row_grid.hpp"
#include "zur-codegen/mid/candidates/search/candidate_search.hpp"
#include "zur-codegen/mid/catalogue.hpp"

namespace candidates_search_test {

namespace {

using namespace candidates_test;
using mid::candidates::demand::OutputDemand;
using mid::candidates::demand::OutputDemands;
using mid::candidates::search::CandidateSearch;
using mid::candidates::search::ValueUses;
using mid::layout::AmpOrder;
using mid::op::OperandMaterialization;
using mid::op::OperatorPlan;

graph::ValueId v(std::uint32_t i) { return graph::ValueId{i}; }

TensorType rows(graph::TensorShape shape, std::uint16_t tiles = 64) {
  // The layout must be computed before shape is moved into the result. Pass only shapes that
  // row_grid can lay out, because its result is dereferenced at once.
  const Layout l = *mid::candidates::row_grid(shape, tiles, 2);
  return TensorType{std::move(shape), TensorFormat{f16(), l}};
}

TEST(CandidateSearch, PerBatchRightOperandsAreRejected) {
  const auto op = operation(3, gemm_kind(), {0, 1}, {2});
  const mid::PipelineConfig config(64);
  const OutputDemands demands;
  const ValueUses uses{{v(0), 1}, {v(1), 1}};
  const CandidateSearch search(op, {}, false, uses, config, demands);
  const TensorType left{{2, 64, 64}, TensorFormat{f16(), Layout::amp_left(64, 64)}};
  const auto right = [](graph::TensorShape s) { return TensorType{std::move(s), TensorFormat{f16(), Layout::block_major_matrix(64, 64)}}; };
  ScriptedModel model;
  // The right operand's leading dimension of 2 gives each batch its own weights, which the search
  // refuses.
  const auto rejected = search.generate(std::vector{left, right({2, 64, 64})}, {false, true}, {false, false}, {2, 64, 64}, model);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(), (mid::LoweringError{mid::LoweringError::UnsupportedGemmBatching{graph::OperationId{3}}}));
  EXPECT_EQ(rejected.error().message(),
            "GEMM operation OperationId(3) has per-batch right operands; only weights broadcast across every batch "
            "dimension are currently supported");
  // The refusal comes before any plan is priced. This must be checked here, since the accepted
  // shapes below may call the model.
  EXPECT_EQ(model.calls.load(), 0u);
  // A batch dimension of 1 or none at all means that one set of weights serves both batches of the
  // left operand.
  for (const graph::TensorShape& shape : {graph::TensorShape{1, 1, 64, 64}, graph::TensorShape{64, 64}}) {
    EXPECT_TRUE(search.generate(std::vector{left, right(shape)}, {false, true}, {false, false}, {2, 64, 64}, model))
        << zur_common::debug_string(shape);
  }
}

TEST(CandidateSearch, PointwiseOperationsAreNeverPruned) {
  // A limit of one would make pruning visible at once: more than one plan back and no model call
  // show that neither the limit nor pricing was applied to the add or the layer norm.
  const auto config = mid::PipelineConfig(64).with_operator_candidate_limit(1);
  const OutputDemands demands;
  const ValueUses uses{{v(0), 1}, {v(1), 1}, {v(2), 1}};
  ScriptedModel model;
  const auto add = operation(1, graph::OperationKind{graph::Add{}}, {0, 1}, {2});
  const auto added = CandidateSearch(add, {}, true, uses, config, demands)
                         .generate(std::vector{rows({64, 64}), rows({64, 64})}, {false, false}, {false, false}, {64, 64}, model);
  ASSERT_TRUE(added.has_value());
  EXPECT_GT(added->size(), 1u);
  const auto norm = operation(2, graph::OperationKind{graph::LayerNorm{}}, {0, 1, 3}, {4});
  const TensorType vec{{64}, TensorFormat{f16(), Layout::amp_left(16, 1)}};
  const auto normed = CandidateSearch(norm, {}, true, uses, config, demands)
                          .generate(std::vector{rows({64, 64}), vec, vec}, {false, true, true}, {false, false, false},
                                    {64, 64}, model);
  ASSERT_TRUE(normed.has_value());
  EXPECT_GT(normed->size(), 1u);
  EXPECT_EQ(model.calls.load(), 0u);
}

TEST(CandidateSearch, AliasesOnlyOntoSingleUseNonParameterInputs) {
  const auto config = mid::PipelineConfig(64);
  const OutputDemands demands;
  const auto add = operation(1, graph::OperationKind{graph::Add{}}, {0, 1}, {2});
  ScriptedModel model;
  // Each input fails one of the two conditions: value 0 is used once but is flagged as a
  // parameter, and value 1 is no parameter but has two uses. No input is left to alias, so the
  // list must be empty.
  const ValueUses uses{{v(0), 1}, {v(1), 2}};
  const auto plans = CandidateSearch(add, {}, true, uses, config, demands)
                         .generate(std::vector{rows({64, 64}), rows({64, 64})}, {true, false}, {false, false}, {64, 64}, model);
  ASSERT_TRUE(plans.has_value());
  for (const auto& plan : *plans) {
    // Plans with another kind of aliasing are passed over; only the list of permitted inputs is
    // under test.
    if (const auto* alias = std::get_if<mid::op::OutputAliasing::MayAliasInputs>(&plan.requirements.output_aliasing.value)) {
      EXPECT_TRUE(alias->inputs.empty());
    }
  }
}

TEST(CandidateSearch, UnconstrainedOutputs) {
  const auto config = mid::PipelineConfig(64);
  const OutputDemands demands;
  const std::vector<graph::Operation> ops{operation(0, gemm_kind(), {0, 1}, {2}),
                                          operation(1, graph::OperationKind{graph::Gelu{}}, {2}, {3}),
                                          operation(2, graph::OperationKind{graph::LayerNorm{}}, {3, 4, 5}, {6})};
  // The span does not own its operations, so ops must outlive it and must not grow after this
  // point.
  const std::span<const graph::Operation> later(ops.data() + 1, 2);
  const ValueUses once{{v(2), 1}, {v(3), 1}};
  const ValueUses twice{{v(2), 2}};
  // Value 2 has the GELU as its only consumer, so the GEMM's output is left open. A second use
  // closes it, unless the third constructor argument is true, which overrides the use count.
  EXPECT_TRUE(CandidateSearch(ops[0], later, false, once, config, demands).unconstrained_output);
  EXPECT_FALSE(CandidateSearch(ops[0], later, false, twice, config, demands).unconstrained_output);
  EXPECT_TRUE(CandidateSearch(ops[0], later, true, twice, config, demands).unconstrained_output);
  // No catalogue template preserves a layer norm's input layout.
  EXPECT_FALSE(CandidateSearch(ops[1], later.subspan(1), false, once, config, demands).unconstrained_output);
}

TEST(CandidateSearch, GroupedLayoutsFromDemandsAndViews) {
  const auto config = mid::PipelineConfig(64);
  const auto gemm = operation(0, gemm_kind(), {0, 1}, {2});
  OutputDemands demands;
  const ValueUses no_uses;
  const CandidateSearch plain(gemm, {}, false, no_uses, config, demands);
  // With neither demands nor a viewing consumer the answer is one entry without a value, not an
  // empty list.
  EXPECT_EQ(plain.grouped_layouts({1, 64, 768}), (std::vector<std::optional<mid::candidates::demand::GroupedOutputLayout>>{std::nullopt}));
  // The second number of a demand is its group count. 12 is asked for by this demand and by the
  // view below but is listed once, the demand for 1 adds nothing, and the row-major one still
  // contributes its 4, which gives {4, 12} in rising order.
  demands.insert(v(2), OutputDemand{amp(AmpOrder::Left), 12, 1});
  demands.insert(v(2), OutputDemand{amp(AmpOrder::Left), 1, 32});
  demands.insert(v(2), OutputDemand{row_major(), 4, 1});
  const std::vector<graph::Operation> later{operation(1, view_kind(2, 0, 12), {2}, {3})};
  const ValueUses once{{v(2), 1}};
  const CandidateSearch grouped(gemm, later, false, once, config, demands);
  std::vector<std::uint16_t> counts;
  for (const auto& g : grouped.grouped_layouts({1, 64, 768})) {
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->column_block, 16u);
    counts.push_back(g->groups);
  }
  EXPECT_EQ(counts, (std::vector<std::uint16_t>{4, 12}));
  // A viewing consumer adds its factor when it splits the last axis evenly.
  const OutputDemands none;
  const std::vector<graph::Operation> by_eight{operation(1, view_kind(2, 0, 8), {2}, {3})};
  const auto factor = CandidateSearch(gemm, by_eight, false, once, config, none).grouped_layouts({1, 64, 768});
  ASSERT_EQ(factor.size(), 1u);
  EXPECT_EQ(factor[0]->groups, 8);
  // 768 splits into 8 groups of 96, but 764 leaves a remainder of 4, so the factor is dropped and
  // the single entry has no value.
  EXPECT_FALSE(CandidateSearch(gemm, by_eight, false, once, config, none).grouped_layouts({1, 64, 764})[0]);
}

// Order and precision are set on input 1 but the materialization on input 0. The transposition
// tests depend on the first pair, the streaming tests on the second.
OperatorPlan with_input_order(ElementOrder order, OperandMaterialization materialization, Precision precision = f16()) {
  OperatorPlan plan = mid::catalogue::amp_grid_gemm_operator_candidate(f16(), 64, 16, 64, 4, 2, 2, false, 1, false).plan;
  plan.requirements.inputs[1].format.layout.order = order;
  plan.requirements.inputs[1].format.precision = precision;
  plan.requirements.inputs[0].materialization = materialization;
  return plan;
}

TEST(CandidateSearch, TranspositionFilter) {
  using mid::ConversionStreamingPolicy;
  // Precision is set on the tensor and, through with_input_order, on the plan alike, so the F32
  // case involves no cast.
  const auto have = [](ElementOrder order, Precision p = f16()) {
    return std::vector<TensorType>{rows({64, 64}), TensorType{{64, 64}, TensorFormat{p, Layout{order, {}, {}}}}};
  };
  struct Case {
    const char* name;
    ElementOrder input;
    ElementOrder wanted;
    Precision precision;
    ConversionStreamingPolicy streaming;
    bool automatic;
    bool kept;
  };
  // Each case runs the filter on one plan, and kept says whether it survives. The exemption for
  // AMP-left into transposed blocks needs F16 and a policy other than Always: changing either one
  // alone turns kept to false. For transposed-right the source order decides, as row-major passes
  // and block-major does not.
  const std::vector<Case> cases{
      {"row-major into transposed blocks", row_major(), transposed_matrix(), f16(), ConversionStreamingPolicy::Never, false, false},
      {"an open layout is exempt", row_major(), transposed_matrix(), f16(), ConversionStreamingPolicy::Never, true, true},
      {"same class, same precision", amp(AmpOrder::Left), transposed_matrix(), f16(), ConversionStreamingPolicy::Never, false, true},
      {"same class but F32", amp(AmpOrder::Left), transposed_matrix(), f32(), ConversionStreamingPolicy::Never, false, false},
      {"other class", matrix(), transposed_matrix(), f16(), ConversionStreamingPolicy::WhenRequired, false, false},
      {"always streaming has no exemption", amp(AmpOrder::Left), transposed_matrix(), f16(), ConversionStreamingPolicy::Always, false, false},
      {"transposed-right from row-major is no transposition", row_major(), amp(AmpOrder::TransposedRight), f16(), ConversionStreamingPolicy::Never, false, true},
      {"transposed-right from block-major", matrix(), amp(AmpOrder::TransposedRight), f16(), ConversionStreamingPolicy::Never, false, false},
      {"untransposed orders pass", row_major(), matrix(), f16(), ConversionStreamingPolicy::Always, false, true},
  };
  for (const Case& c : cases) {
    std::vector<OperatorPlan> plans{with_input_order(c.wanted, OperandMaterialization::Complete, c.precision)};
    // Only input 1 gets the automatic flag, as it is the operand whose order varies.
    mid::candidates::search::remove_transposing_plans(plans, have(c.input, c.precision), {false, c.automatic}, c.streaming);
    EXPECT_EQ(plans.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(CandidateSearch, ConversionStreamingVariants) {
  using mid::ConversionStreamingPolicy;
  const std::vector<TensorType> inputs{rows({64, 64}), rows({64, 64})};
  const auto sliced = with_input_order(matrix(), OperandMaterialization::DispatchSlices);
  const auto complete = with_input_order(matrix(), OperandMaterialization::Complete);
  const std::vector<OperatorPlan> plans{sliced, complete};
  // A sliced plan yields its complete variant first and then itself. The plan that was complete
  // already passes through once, and the equal copies are not merged.
  EXPECT_EQ(mid::candidates::search::with_streaming_variants(plans, inputs, ConversionStreamingPolicy::WhenRequired),
            (std::vector<OperatorPlan>{complete, sliced, complete}));
  // Never replaces the sliced plan by its complete variant instead of adding one, so the count
  // stays at two.
  EXPECT_EQ(mid::candidates::search::with_streaming_variants(plans, inputs, ConversionStreamingPolicy::Never),
            (std::vector<OperatorPlan>{complete, complete}));
  EXPECT_EQ(mid::candidates::search::with_streaming_variants(plans, inputs, ConversionStreamingPolicy::Always), plans);
  // An AMP-left input transposed into blocks cannot be streamed.
  const std::vector<TensorType> amp_inputs{rows({64, 64}), TensorType{{64, 64}, TensorFormat{f16(), Layout::amp_left(64, 4)}}};
  const auto transposing = with_input_order(transposed_matrix(), OperandMaterialization::DispatchSlices);
  auto transposing_complete = transposing;
  transposing_complete.requirements.inputs[0].materialization = OperandMaterialization::Complete;
  // Even under Always the plan falls back to complete. The expected plan differs in input 0's
  // materialization, although the operand that cannot be streamed is input 1.
  EXPECT_EQ(mid::candidates::search::with_streaming_variants({transposing}, amp_inputs, ConversionStreamingPolicy::Always),
            std::vector{transposing_complete});
}

}  // namespace

}  // namespace candidates_search_test
