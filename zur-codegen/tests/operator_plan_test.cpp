/*
 * Checks the value semantics of operator plans: the text they print, their equality and their
 * hashing. A real Gemm plan taken from the catalogue serves as the sample; one test compares its
 * printed text, another copies it and changes one field at a time to see that equality and the
 * hash both notice. The remaining checks build kernels, dispatches and stagings by hand and pin
 * the order of the kernel alternatives, the default field values and the refusal of a zero batch
 * count. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-codegen/mid/operator/conversion_plan.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-common/debug.hpp"

namespace operator_plan_test {

namespace {

using namespace zur_codegen::mid::op;
using zur_codegen::mid::layout::Precision;
using zur_common::debug_string;
namespace catalogue = zur_codegen::mid::catalogue;

// Takes the first candidate offered for 4 tiles. The list must not be empty, and std::get throws
// if that candidate is not a concrete one, so a change in the catalogue's order shows up in the
// tests that use this plan.
OperatorPlan gemm_candidate_plan() {
  const auto candidates = catalogue::operator_candidates_for_tile_count(4);
  return std::get<catalogue::ConcreteOperatorCandidate>(candidates.front().value).plan;
}

TEST(OperatorPlan, KernelTagsFollowDeclarationOrder) {
  // Expected beginnings of the debug texts, in the same order as the kernels below. The last one
  // stops after "from: " because the text of a whole layout follows.
  const std::vector<std::string> names = {
      "FillZero { offset: 0, bytes: 0, padding_only: false }",
      "Gemm { multiply: F16, accumulate: F16, mode: Initialize, weights: Standard, inner_block: 0, output_columns: 0 }",
      "Gelu", "BiasGelu", "AddLayerNorm", "LayerNorm", "LayerNormMoments", "AddLayerNormMoments",
      "LayerNormApply { parts: 0 }", "ReductionSum { partials: 0 }", "Add",
      "FlashAttention { options: AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }, accumulate: F32 }",
      "AttentionSoftmax { head_dimension: 0, key_columns: 0, padded_key_columns: 0 }",
      "AttentionMerge { value_dimension: 0, padded_value_dimension: 0, key_block_columns: 0, initial: false, "
      "final_block: false }",
      "Cast { from: F16, to: F32 }", "Rearrange { from: "};
  // Position matters twice here: entry i must hold the variant's alternative i and must match
  // names[i]. A new kernel needs an entry at the same place in both lists.
  const std::vector<TileKernelSpec> kernels = {
      {TileKernelSpec::FillZero{}},
      {TileKernelSpec::Gemm{.multiply = Precision{Precision::F16{}}}},
      {TileKernelSpec::Gelu{}},
      {TileKernelSpec::BiasGelu{}},
      {TileKernelSpec::AddLayerNorm{}},
      {TileKernelSpec::LayerNorm{}},
      {TileKernelSpec::LayerNormMoments{}},
      {TileKernelSpec::AddLayerNormMoments{}},
      {TileKernelSpec::LayerNormApply{}},
      {TileKernelSpec::ReductionSum{}},
      {TileKernelSpec::Add{}},
      {TileKernelSpec::FlashAttention{}},
      {TileKernelSpec::AttentionSoftmax{}},
      {TileKernelSpec::AttentionMerge{}},
      {TileKernelSpec::Cast{Precision{Precision::F16{}}, Precision{Precision::F32{}}}},
      {TileKernelSpec::Rearrange{layout_fixtures::amp_left(64, 1), layout_fixtures::amp_left(64, 1)}},
  };
  ASSERT_EQ(kernels.size(), 16u);
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    EXPECT_EQ(kernels[i].value.index(), i);
    // Compares only as many characters as the expected text has. "LayerNorm" is also the beginning
    // of "LayerNormMoments", so it is the index check above that tells such kernels apart.
    EXPECT_EQ(debug_string(kernels[i]).substr(0, names[i].size()), names[i]);
  }
}

TEST(OperatorPlan, DebugTexts) {
  EXPECT_EQ(debug_string(OperatorDispatch{OperatorDispatch::Pointwise{{TileKernelSpec::Gelu{}}}}),
            "Pointwise { kernel: Gelu }");
  // Nothing is set here, so the expected text also pins the default of every printed field.
  EXPECT_EQ(debug_string(OperatorDispatch{OperatorDispatch::Attention{}}),
            "Attention { fp8_scales: [None, None], query_key: None, probability_value: None, materialized: false, "
            "key_block_rows: 0, padded_query_dimension: 0, padded_value_dimension: 0 }");
  // create yields an optional-like result; it can be dereferenced directly because 5 is not zero.
  EXPECT_EQ(debug_string(GemmDistribution{GemmDistribution::ParallelReduction{
                2, 3, 4, 1, 2, {*ReductionStaging::Batched::create(5)}}}),
            "ParallelReduction { row_partitions: 2, column_partitions: 3, inner_partitions: 4, "
            "result_row_partitions: 1, result_column_partitions: 2, reduction_staging: Batched(5) }");
  EXPECT_EQ(debug_string(OutputAliasing{OutputAliasing::MayAliasInputs{{0, 1}}}), "MayAliasInputs([0, 1])");
  EXPECT_EQ(debug_string(std::vector<MemoryOperand>{{MemoryOperand::Output{}}, {MemoryOperand::Input{1}}}),
            "[Output, Input(1)]");
  EXPECT_EQ(debug_string(MidOperator{MidOperator::View{{.split_axis = 1, .merge_axis = 0, .factor = 2}}}),
            "View(AxisFactorView { split_axis: 1, merge_axis: 0, factor: 2, reversed: false })");
  EXPECT_EQ(debug_string(ConversionStrategy::StageLogicalThenTransform), "StageLogicalThenTransform");
  // Only the two ends of the plan's text are compared; the storage requirements between them are
  // left open.
  const std::string plan = debug_string(gemm_candidate_plan());
  const std::string head =
      "OperatorPlan { operator: Gemm { options: GemmOptions { transpose_left: false, transpose_right: false }, "
      "multiply: F16, accumulate: F16 }, dispatch: BlockedGemm { inner_block: 64, output_column_block: 64, "
      "orientation: Normal, distribution: OutputStationary }, requirements: StorageRequirements { inputs: [";
  const std::string tail = "distinct_elements: [[Output, Input(0)]] }, deferred_output: None }";
  EXPECT_EQ(plan.substr(0, head.size()), head);
  // The min keeps the start from wrapping below zero: a text shorter than the tail is compared
  // from position 0 and fails normally instead of throwing.
  EXPECT_EQ(plan.substr(plan.size() - std::min(plan.size(), tail.size())), tail);
}

TEST(OperatorPlan, EqualityAndHashingSeeEveryField) {
  const OperatorPlan base = gemm_candidate_plan();
  OperatorPlan deferred = base;
  // A second starting point beside the base, needed because the fields of the deferred output can
  // only be varied where one is present.
  deferred.deferred_output = DeferredOutputPlan{.source_input = 0, .transform = {1, 0, 2, false}, .unfused_cycles = 10};

  // Each variant must differ from both starting points and from every other variant, otherwise the
  // count of hashes at the end falls short.
  std::vector<OperatorPlan> variants;
  variants.push_back(deferred);
  variants.back().deferred_output->unfused_cycles = 11;
  variants.push_back(deferred);
  variants.back().deferred_output->unfused_exchange_cycles = 1;
  variants.push_back(base);
  variants.back().requirements.inputs[0].local_staging = LocalOperandStaging::MatchRemote;
  variants.push_back(base);
  variants.back().requirements.output_aliasing = {OutputAliasing::MayAliasInputs{}};
  variants.push_back(base);
  std::get<MidOperator::Gemm>(variants.back().op.value).multiply = Precision{Precision::F8F143{0}};
  // Copies the variant just made, so the two differ only in the number held by the same F8F143
  // alternative. This shows that the payload is hashed, not just which alternative is active.
  variants.push_back(variants.back());
  std::get<MidOperator::Gemm>(variants.back().op.value).multiply = Precision{Precision::F8F143{1}};
  variants.push_back(base);
  variants.back().requirements.distinct_elements.clear();

  const auto hash = [](const OperatorPlan& p) { return std::hash<OperatorPlan>{}(p); };
  const OperatorPlan copy = deferred;
  EXPECT_EQ(copy, deferred);
  EXPECT_EQ(hash(copy), hash(deferred));
  EXPECT_NE(base, deferred);
  std::unordered_set<std::size_t> hashes = {hash(base), hash(deferred)};
  for (const auto& variant : variants) {
    EXPECT_NE(variant, base);
    EXPECT_NE(variant, deferred);
    hashes.insert(hash(variant));
  }
  // Seven variants and the two starting points must give 9 distinct hashes. The variants are
  // compared with each other only here, so a field missing from the hash makes the set smaller.
  EXPECT_EQ(hashes.size(), variants.size() + 2);

  EXPECT_NE((TileKernelSpec{TileKernelSpec::FillZero{0, 8, true}}), (TileKernelSpec{TileKernelSpec::FillZero{0, 8, false}}));
  const auto rearrange = [](std::uint16_t tiles) {
    // Builds both layouts afresh on each call, so the equality below holds by value and not
    // through shared objects.
    return TileKernelSpec{TileKernelSpec::Rearrange{layout_fixtures::amp_left(64, tiles), layout_fixtures::amp_left(64, tiles)}};
  };
  EXPECT_EQ(rearrange(2), rearrange(2));
  EXPECT_NE(rearrange(2), rearrange(4));
}

TEST(OperatorPlan, BatchedStagingRefusesZero) {
  EXPECT_FALSE(ReductionStaging::Batched::create(0).has_value());
  EXPECT_EQ(ReductionStaging::Batched::create(3)->count(), 3);
  EXPECT_NE(ReductionStaging{*ReductionStaging::Batched::create(3)}, ReductionStaging{ReductionStaging::Streamed{}});
}

}  // namespace

}  // namespace operator_plan_test
