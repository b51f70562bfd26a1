/*
 * Checks which operator plans count as legal and how a plan derives its tensor types. Most tests
 * start from a plan that passes, change one aspect and compare the result: a numeric code from
 * `validate`, where 255 means accepted, or a plain yes or no from `supports`. `validate_own_types`
 * first runs the shapes through `tensor_types`, so the types being validated carry the plan's own
 * required formats. The last two tests look at derived types instead: those of the operands, and
 * that of the partial results in a parallel reduction.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "layout_fixtures.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/resolved/resolution_memo.hpp"

namespace operator_legality_test {

namespace {

using namespace zur_codegen::mid::op;
using namespace layout_fixtures;
using zur_codegen::graph::TensorShape;
using zur_codegen::mid::resolved::ResolutionMemo;
namespace catalogue = zur_codegen::mid::catalogue;

const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

// An output-stationary F16 GEMM on one tile: [1, 64, 64] x [1, 64, 64].
OperatorPlan one_tile_gemm() {
  // Depends on the order of the catalogue: the first entry for one tile has to be a concrete
  // candidate, since `std::get` throws for another alternative. The expected codes below also rest
  // on this plan's block sizes and element orders.
  return std::get<catalogue::ConcreteOperatorCandidate>(catalogue::operator_candidates_for_tile_count(1).front().value)
      .plan;
}
const TensorShape kSquare{1, 64, 64};

// Through `memo` when given, else through a memo of the call's own.
std::uint8_t validate_own_types(const OperatorPlan& plan, const std::vector<TensorShape>& inputs, const TensorShape& output,
                                ResolutionMemo* memo = nullptr) {
  // The format given here is a placeholder. `tensor_types` keeps only the shape and puts in the
  // format that the plan requires.
  std::vector<TensorType> shaped;
  for (const auto& shape : inputs) shaped.push_back(TensorType{shape, {kF16, row_major(1, 1, {})}});
  const auto [types, out] = plan.tensor_types(shaped, output);
  return memo != nullptr ? plan.validate(types, out, *memo) : plan.validate(types, out);
}

// Cuts the second axis from the end. For a shape [1, 4, 8], 4 tiles hold one row each.
Layout row_split(std::uint16_t tiles) { return row_major(tiles, 1, {cut(from_end(2), tiles, 1, Padding::Reject)}); }

// Inputs and output share precision and alignment, and may differ only in tile count. Neither the
// input count nor the kernel is matched to `op` here, which lets the tests build mismatched plans
// on purpose.
OperatorPlan pointwise(MidOperator op, TileKernelSpec kernel, std::size_t inputs, std::uint16_t in_tiles,
                       std::uint16_t out_tiles) {
  OperatorPlan plan{.op = op,
                    .dispatch = {OperatorDispatch::Pointwise{kernel}},
                    .requirements = {.inputs = {},
                                     .output = {.format = {kF16, row_split(out_tiles)}, .alignment = 8},
                                     .output_aliasing = {OutputAliasing::Fresh{}},
                                     .distinct_elements = {}},
                    .deferred_output = std::nullopt};
  for (std::size_t i = 0; i < inputs; ++i) plan.requirements.inputs.push_back({.format = {kF16, row_split(in_tiles)}, .alignment = 8});
  return plan;
}

// The expected codes group by cause: 0 for a wrong number of inputs, 1 for a dispatch that does
// not fit the operator, 2 for block sizes or partitions, 3 for tile counts that disagree, 4 for an
// output layout that cannot be used, and 5 for a mismatch of orientation, element order or
// precision.
TEST(PlanLegality, GemmValidationCodes) {
  struct Case {
    std::string name;
    std::function<void(OperatorPlan&)> change;
    std::uint8_t code;
  };
  // The explicit reference return type is essential: plain `auto` would return a copy, and the
  // changes made in the cases would be lost. `std::get` throws if the plan no longer holds a
  // blocked GEMM.
  const auto blocked = [](OperatorPlan& p) -> OperatorDispatch::BlockedGemm& {
    return std::get<OperatorDispatch::BlockedGemm>(p.dispatch.value);
  };
  const auto gemm = [](OperatorPlan& p) -> MidOperator::Gemm& { return std::get<MidOperator::Gemm>(p.op.value); };
  // Replaces only the distribution. Row and column partitions stay at 1, so `inner` and the result
  // grid `rr` x `rc` are what varies; the output layout has to be adapted separately.
  const auto reduction = [&](OperatorPlan& p, std::uint16_t inner, std::uint16_t rr, std::uint16_t rc) {
    blocked(p).distribution = {GemmDistribution::ParallelReduction{1, 1, inner, rr, rc, {ReductionStaging::Complete{}}}};
  };
  // A 2 x 2 grid of result pieces on four tiles, which every other check accepts.
  const auto result_grid = [&](OperatorPlan& p, std::uint16_t inner) {
    reduction(p, inner, 2, 2);
    // The tiling has to agree with the 2 x 2 grid: two cuts by 2 make 4 pieces on 4 tiles, each
    // holding 32 x 32 elements of the 64 x 64 result.
    p.requirements.output.format.layout.tiling = TensorTiling{
        .tile_count = 4,
        .replicas = 1,
        .axes = {cut(from_end(2), 2, 1, Padding::Reject), cut(from_end(1), 2, 1, Padding::Reject)}};
  };
  // The block cases follow from one tile holding the whole 64 x 64 operands: 48 does not divide
  // 64, and a column block of 128 is wider than the 64 columns. For the result grid the limit is
  // inclusive, so 2 x 2 pieces pass with 4 inner partitions and fail with 3.
  const std::vector<Case> cases = {
      {"valid", [](OperatorPlan&) {}, 255},
      {"pointwise dispatch", [](OperatorPlan& p) { p.dispatch = {OperatorDispatch::Pointwise{{TileKernelSpec::Gelu{}}}}; }, 1},
      {"swapped operand orders", [&](OperatorPlan& p) { blocked(p).orientation = GemmOrientation::Swapped; }, 5},
      {"f32 product into a left result", [&](OperatorPlan& p) { gemm(p).multiply = kF32; }, 5},
      {"transposed left", [&](OperatorPlan& p) { gemm(p).options.transpose_left = true; }, 5},
      {"grouped block-major result",
       [](OperatorPlan& p) {
         p.requirements.output.format.layout.order = ElementOrder{ElementOrder::BlockMajor{
             BlockMajorOrder{BlockMajorOrder::TransposedMatrix{.row_block = 32, .column_block = 16}}}};
       },
       255},
      {"block-major result with row block 24",
       [](OperatorPlan& p) {
         // Differs from the accepted case above in the row block alone, 24 instead of 32, which
         // ties code 5 to that number.
         p.requirements.output.format.layout.order = ElementOrder{ElementOrder::BlockMajor{
             BlockMajorOrder{BlockMajorOrder::TransposedMatrix{.row_block = 24, .column_block = 16}}}};
       },
       5},
      {"zero inner block", [&](OperatorPlan& p) { blocked(p).inner_block = 0; }, 2},
      {"column block wider than the weight shard", [&](OperatorPlan& p) { blocked(p).output_column_block = 128; }, 2},
      {"inner block not dividing the operand", [&](OperatorPlan& p) { blocked(p).inner_block = 48; }, 2},
      {"one inner partition", [&](OperatorPlan& p) { reduction(p, 1, 1, 1); }, 2},
      {"as many result pieces as inner partitions", [&](OperatorPlan& p) { result_grid(p, 4); }, 255},
      {"more result pieces than inner partitions", [&](OperatorPlan& p) { result_grid(p, 3); }, 2},
      {"input on another tile count",
       [](OperatorPlan& p) { p.requirements.inputs[0].format.layout.tiling.tile_count = 2; }, 3},
      {"output with an empty shard",
       [](OperatorPlan& p) {
         auto& tiling = p.requirements.output.format.layout.tiling;
         // Cutting into 128 parts leaves shards without elements, as the matrix axes have only 64.
         // The tile count is raised along with it so that the two numbers still agree.
         tiling.axes[0].partitions = 128;
         tiling.tile_count = 128;
       },
       4},
  };
  // A memo shared by all cases keeps the layouts they change apart.
  ResolutionMemo shared;
  // A fresh plan per case keeps changes from piling up. Each case runs with its own memo and then
  // with the shared one, which by then holds entries from earlier cases; a lookup that ignored a
  // changed layout field would return an old answer and give a different code.
  for (const auto& c : cases) {
    OperatorPlan plan = one_tile_gemm();
    c.change(plan);
    EXPECT_EQ(validate_own_types(plan, {kSquare, kSquare}, kSquare), c.code) << c.name;
    EXPECT_EQ(validate_own_types(plan, {kSquare, kSquare}, kSquare, &shared), c.code) << c.name << " (shared memo)";
  }
  EXPECT_EQ(validate_own_types(one_tile_gemm(), {kSquare}, kSquare), 0);
  // The inputs carry default formats and are still supported, so the caller's formats do not
  // decide the outcome.
  EXPECT_TRUE(one_tile_gemm().supports(std::vector<TensorType>{{kSquare, {}}, {kSquare, {}}}, kSquare));
}

TEST(PlanLegality, OperatorValidationCodes) {
  const MidOperator gelu{MidOperator::Gelu{}};
  const MidOperator add{MidOperator::Add{}};
  const TensorShape rows{1, 4, 8};
  // The kernel is the only difference from the next line, so code 1 comes from pairing a Gelu
  // operator with an Add kernel.
  EXPECT_EQ(validate_own_types(pointwise(gelu, {TileKernelSpec::Add{}}, 1, 4, 4), {rows}, rows), 1);
  EXPECT_EQ(validate_own_types(pointwise(gelu, {TileKernelSpec::Gelu{}}, 1, 4, 4), {rows}, rows), 255);
  // Inputs on 64 tiles against an output on 128 give the tile count code, although operator,
  // kernel and input count fit together.
  EXPECT_EQ(validate_own_types(pointwise(add, {TileKernelSpec::Add{}}, 2, 64, 128), {rows, rows}, rows), 3);
  // A pointwise dispatch never checks the output layout: 128 row partitions of 4 rows leave empty shards.
  EXPECT_EQ(validate_own_types(pointwise(gelu, {TileKernelSpec::Gelu{}}, 1, 128, 128), {rows}, rows), 255);

  OperatorPlan norm = pointwise({MidOperator::LayerNorm{}}, {TileKernelSpec::Gelu{}}, 3, 4, 4);
  EXPECT_EQ(validate_own_types(norm, {rows, rows, rows}, rows), 1);
  // Replacing the dispatch is enough to turn code 1 into 255. The 7 parts have no counterpart in
  // the 4 row partitions, so validation does not tie the two numbers together.
  norm.dispatch = {OperatorDispatch::LayerNorm{.parts = 7}};
  EXPECT_EQ(validate_own_types(norm, {rows, rows, rows}, rows), 255);

  OperatorPlan view = pointwise({MidOperator::View{{.split_axis = 1, .merge_axis = 0, .factor = 2}}},
                                {TileKernelSpec::Gelu{}}, 2, 1, 1);
  view.dispatch = {OperatorDispatch::View{}};
  EXPECT_EQ(validate_own_types(view, {rows, rows}, {2, 2, 8}), 0);
  view.requirements.inputs.pop_back();
  EXPECT_EQ(validate_own_types(view, {rows}, {2, 2, 8}), 255);
  // [2, 4, 4] has the same 32 elements as the input, so an equal element count is not enough; the
  // shape has to be the one the view produces.
  EXPECT_EQ(validate_own_types(view, {rows}, {2, 4, 4}), 2);
  // Both sides use the same 8-bit format and differ only in the scale exponent, 1 against 2. That
  // alone makes the view illegal, even with the correct output shape.
  view.requirements.inputs[0].format.precision = Precision{Precision::F8F143{1}};
  view.requirements.output.format.precision = Precision{Precision::F8F143{2}};
  EXPECT_EQ(validate_own_types(view, {rows}, {2, 2, 8}), 2);

  // Attention over Amp(Left) queries, Amp(TransposedRight) keys, block-major values, row-major output.
  const auto with_order = [](ElementOrder order) {
    // One tile and no cut axes, so the operands differ in nothing but their element order.
    return OperandRequirement{.format = {kF16, Layout{order, {.tile_count = 1, .replicas = 1, .axes = {}}}}, .alignment = 8};
  };
  OperatorPlan attention{
      .op = {MidOperator::FlashAttention{.options = {}, .accumulate = AccumulationPrecision::F32}},
      .dispatch = {OperatorDispatch::Attention{.fp8_scales = {}, .query_key = std::nullopt, .probability_value = std::nullopt, .materialized = false, .key_block_rows = 64, .padded_query_dimension = 64, .padded_value_dimension = 64}},
      .requirements = {.inputs = {with_order({ElementOrder::Amp{AmpOrder::Left}}),
                                  with_order({ElementOrder::Amp{AmpOrder::TransposedRight}}),
                                  with_order({ElementOrder::BlockMajor{{BlockMajorOrder::Matrix{64, 16}}}})},
                       .output = with_order({ElementOrder::RowMajor{}}),
                       .output_aliasing = {OutputAliasing::Fresh{}},
                       .distinct_elements = {}},
      .deferred_output = std::nullopt};
  const TensorShape head{1, 64, 64};
  // Refers into the variant held by the plan, so later edits act on `attention` directly. The
  // reference must not be used once the dispatch is replaced by another alternative, as happens at
  // the end of this test.
  auto& dispatch = std::get<OperatorDispatch::Attention>(attention.dispatch.value);
  EXPECT_EQ(validate_own_types(attention, {head, head, head}, head), 255);
  // The steps build on each other. With 64 x 64 operands, 128 key block rows are refused until
  // `materialized` is set; the flag then stays on, so the refusal of 96 happens in materialized
  // mode too.
  dispatch.key_block_rows = 128;
  EXPECT_EQ(validate_own_types(attention, {head, head, head}, head), 2);
  dispatch.materialized = true;
  EXPECT_EQ(validate_own_types(attention, {head, head, head}, head), 255);
  dispatch.key_block_rows = 96;
  EXPECT_EQ(validate_own_types(attention, {head, head, head}, head), 2);
  attention.dispatch = {OperatorDispatch::View{}};
  EXPECT_EQ(validate_own_types(attention, {head, head, head}, head), 1);
}

// `supports` gives no reason for a refusal. The unchanged plan is therefore asserted to pass
// first, and the cases make targeted changes to it, so that a refusal can be put down to that
// change.
TEST(PlanLegality, SupportsChecksRequirementsFirst) {
  const TensorShape rows{1, 4, 8};
  const std::vector<TensorType> two{{rows, {}}, {rows, {}}};
  const auto add = [] { return pointwise({MidOperator::Add{}}, {TileKernelSpec::Add{}}, 2, 4, 4); };
  ASSERT_TRUE(add().supports(two, rows));
  // Alignments of 1, 32 and 4096 pass, while the refused cases below use 0 and 12, the values here
  // that are not powers of two.
  for (const std::uint32_t alignment : {1u, 32u, 4096u}) {
    OperatorPlan plan = add();
    plan.requirements.inputs[1].alignment = alignment;
    plan.requirements.output.alignment = alignment;
    EXPECT_TRUE(plan.supports(two, rows)) << alignment;
  }
  struct Case {
    std::string name;
    std::function<void(OperatorPlan&)> change;
  };
  // The plan has two inputs, so valid indices are 0 and 1, and index 2 is out of range for aliases
  // and distinct groups alike. The layout case asks for 8 row partitions of only 4 rows.
  const std::vector<Case> refused = {
      {"output alignment 0", [](OperatorPlan& p) { p.requirements.output.alignment = 0; }},
      {"input alignment 12", [](OperatorPlan& p) { p.requirements.inputs[1].alignment = 12; }},
      {"unresolvable input layout", [](OperatorPlan& p) { p.requirements.inputs[0].format.layout = row_split(8); }},
      {"empty alias list", [](OperatorPlan& p) { p.requirements.output_aliasing = {OutputAliasing::MayAliasInputs{}}; }},
      {"alias index out of range",
       [](OperatorPlan& p) { p.requirements.output_aliasing = {OutputAliasing::MayAliasInputs{{2}}}; }},
      {"alias of another precision",
       [](OperatorPlan& p) {
         // Input 1 is the only alias offered, so giving it F32 against the F16 output leaves no
         // input that the output could share storage with.
         p.requirements.output_aliasing = {OutputAliasing::MayAliasInputs{{1}}};
         p.requirements.inputs[1].format.precision = kF32;
       }},
      {"group of one", [](OperatorPlan& p) { p.requirements.distinct_elements = {{{MemoryOperand::Output{}}}}; }},
      {"output twice",
       [](OperatorPlan& p) {
         p.requirements.distinct_elements = {{{MemoryOperand::Output{}}, {MemoryOperand::Output{}}}};
       }},
      {"input 1 twice",
       [](OperatorPlan& p) {
         // The two mentions of input 1 are separated by the output, so comparing neighbours alone
         // would miss the repetition.
         p.requirements.distinct_elements = {{{MemoryOperand::Input{1}}, {MemoryOperand::Output{}}, {MemoryOperand::Input{1}}}};
       }},
      {"input beyond the inputs",
       [](OperatorPlan& p) {
         p.requirements.distinct_elements = {{{MemoryOperand::Output{}}, {MemoryOperand::Input{2}}}};
       }},
      {"wrong kernel", [](OperatorPlan& p) { p.dispatch = {OperatorDispatch::Pointwise{{TileKernelSpec::Gelu{}}}}; }},
  };
  for (const auto& c : refused) {
    OperatorPlan plan = add();
    c.change(plan);
    EXPECT_FALSE(plan.supports(two, rows)) << c.name;
  }
  OperatorPlan aliasing = add();
  // One usable entry is enough: index 2 lies beyond the two inputs, but index 1 is valid and has
  // the output's format. The same index 2 on its own is refused above.
  aliasing.requirements.output_aliasing = {OutputAliasing::MayAliasInputs{{2, 1}}};
  EXPECT_TRUE(aliasing.supports(two, rows));
  EXPECT_FALSE(add().supports(std::vector<TensorType>{{rows, {}}}, rows));
}

TEST(PlanLegality, TensorTypesTakeShapesFromInputsAndFormatsFromRequirements) {
  const OperatorPlan plan = one_tile_gemm();
  // Three inputs meet a plan that requires two, so the third is dropped. The first brings an F32
  // format of its own, which must not appear in the result.
  const std::vector<TensorType> three{{{1, 64, 64}, {kF32, row_split(9)}}, {{2, 64, 64}, {}}, {{3}, {}}};
  const auto [inputs, output] = plan.tensor_types(three, {1, 64, 128});
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0], (TensorType{{1, 64, 64}, plan.requirements.inputs[0].format}));
  EXPECT_EQ(inputs[1], (TensorType{{2, 64, 64}, plan.requirements.inputs[1].format}));
  EXPECT_EQ(output, (TensorType{{1, 64, 128}, plan.requirements.output.format}));
  // With fewer inputs than requirements the result is just as short: one type for one input, with
  // no filler. It is the validation that reports the wrong count, as code 0.
  EXPECT_EQ(plan.tensor_types(std::span(three).first(1), {1}).first.size(), 1u);
}

// `Factory` relies on the four layout builders having the same signature, which lets the table
// hold them as plain function pointers.
TEST(PlanLegality, PartialTensorFollowsOrientationAndResultOrder) {
  using Factory = Layout (*)(std::uint32_t, std::uint16_t, std::uint16_t, std::uint16_t, bool);
  struct Case {
    GemmOrientation orientation;
    Factory output_factory;
    Factory partial_factory;
  };
  const std::vector<Case> cases = {
      {GemmOrientation::Normal, &Layout::amp_left_result_grid, &Layout::amp_left_result_grid},
      {GemmOrientation::Normal, &Layout::amp_output_grid, &Layout::amp_output_grid},
      {GemmOrientation::Swapped, &Layout::amp_transposed_left_result_grid, &Layout::amp_transposed_left_result_grid},
      {GemmOrientation::Swapped, &Layout::amp_transposed_output_grid, &Layout::amp_transposed_output_grid},
  };
  const TensorShape shape{1, 128, 256};
  for (const auto& c : cases) {
    // A 4 x 2 result grid of 32-wide column blocks; the partials form a 2 x 2 grid.
    Layout result = c.output_factory(32, 8, 4, 2, false);
    const TensorType output{shape, {kF16, result}};
    // The partial grid is the result grid divided by the result pieces: 4 rows over 2 and 2
    // columns over 1 give 2 x 2, equal to the dispatch's row and column partitions. The dispatch
    // names a column block of 64, yet the partial keeps the 32 of the result's layout.
    const OperatorDispatch dispatch{OperatorDispatch::BlockedGemm{
        64, 64, c.orientation, {GemmDistribution::ParallelReduction{2, 2, 4, 2, 1, {ReductionStaging::Complete{}}}}}};
    const TensorType partial = dispatch.gemm_partial_tensor(output);
    // The column axis keeps the result's 32-wide blocks.
    EXPECT_EQ(partial, (TensorType{shape, {kF16, c.partial_factory(32, 4, 2, 2, false)}}));
  }

  // A grouped block-major result keeps its order; a stationary dispatch copies the result.
  const Layout grouped_result = [] {
    Layout l = Layout::amp_output_grid(64, 4, 2, 2, false);
    l.order = ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{32, 16}}}};
    // Sets a shard padding multiple of 8 so that the comparison below can tell whether the partial
    // takes it over from the result.
    l.tiling.axes[0].shard_padding_multiple = 8;
    return l;
  }();
  const TensorType grouped{shape, {kF16, grouped_result}};
  const OperatorDispatch parallel{OperatorDispatch::BlockedGemm{
      64, 64, GemmOrientation::Normal, {GemmDistribution::ParallelReduction{1, 2, 2, 2, 1, {ReductionStaging::Streamed{}}}}}};
  // The 2 x 2 result grid divided by 2 row pieces and 1 column piece leaves 1 x 2, hence 2 tiles.
  // Order and padding multiple are set by hand because the factory does not receive them.
  Layout expected = Layout::amp_output_grid(64, 2, 1, 2, false);
  expected.order = grouped_result.order;
  expected.tiling.axes[0].shard_padding_multiple = 8;
  EXPECT_EQ(parallel.gemm_partial_tensor(grouped).format.layout, expected);
  const OperatorDispatch stationary{OperatorDispatch::BlockedGemm{64, 64, GemmOrientation::Normal, {}}};
  // Compares the whole tensor type, so shape and precision have to survive along with the layout.
  EXPECT_EQ(stationary.gemm_partial_tensor(grouped), grouped);
}

}  // namespace

}  // namespace operator_legality_test
