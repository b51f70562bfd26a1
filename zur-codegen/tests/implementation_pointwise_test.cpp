/*
 * Checks how an operator plan and concrete tensor types become a mid-level program of copy and
 * compute steps. Each test builds a plan whose operand requirements repeat the formats of the
 * tensor types it uses, hands both to implement(), and compares the steps, value ids and types
 * that come back. Value ids carry much of the meaning: the inputs take the first ids in operand
 * order, and the results of the steps follow in step order. A null program means that the plan
 * cannot be implemented, so tests assert on the pointer before reading through it. The materialize
 * test drives the Builder directly instead, to pin down when a copy is inserted at all.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/mid/implementation/builder.hpp"
#include "zur-codegen/mid/implementation/distribution.hpp"
#include "zur-codegen/mid/implementation/implement.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"
#include "zur-common/debug.hpp"

namespace implementation_pointwise_test {

namespace {

using namespace estimate_test;
using zur_codegen::graph::AxisSlice;
using zur_codegen::graph::view::AxisFactorView;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::implementation::Builder;
using zur_codegen::mid::implementation::implement;
using zur_codegen::mid::implementation::pointwise_input_tiling;
using zur_codegen::mid::op::MidOperator;
using zur_codegen::mid::op::OperandRequirement;
using zur_codegen::mid::op::OperatorDispatch;
using zur_codegen::mid::op::OperatorPlan;
using zur_codegen::mid::op::OutputAliasing;
using zur_codegen::mid::op::TileKernelSpec;
using zur_codegen::mid::primitive::CoordinateMapping;
using zur_codegen::mid::primitive::OperandWindow;
using zur_codegen::mid::primitive::Primitive;
using Window = std::vector<OperandWindow>;

// Derives the requirements from the same tensor types that the test later passes to run(), so
// requirement and actual format agree by construction. Copies in the resulting program then come
// from the dispatch and the relation between input and output, not from a format the plan asks for
// in addition.
OperatorPlan make_plan(MidOperator op, OperatorDispatch dispatch, const std::vector<TensorType>& inputs,
                       const TensorType& output, OutputAliasing aliasing = {OutputAliasing::Fresh{}}) {
  OperatorPlan plan{.op = std::move(op),
                    .dispatch = std::move(dispatch),
                    .requirements = {},
                    .deferred_output = std::nullopt};
  // One requirement per input, in operand order, since aliasing lists refer to inputs by that
  // position.
  for (const TensorType& input : inputs) plan.requirements.inputs.push_back(OperandRequirement{.format = input.format});
  plan.requirements.output = OperandRequirement{.format = output.format};
  plan.requirements.output_aliasing = std::move(aliasing);
  return plan;
}

// The operator is Add whatever the kernel, even for the GELU and attention tests. Those tests
// therefore depend on the pointwise dispatch and its kernel deciding the compute step, not on the
// operator.
OperatorPlan pointwise_plan(TileKernelSpec kernel, const std::vector<TensorType>& inputs, const TensorType& output,
                            OutputAliasing aliasing = {OutputAliasing::Fresh{}}) {
  return make_plan(MidOperator{MidOperator::Add{}}, OperatorDispatch{OperatorDispatch::Pointwise{std::move(kernel)}},
                   inputs, output, std::move(aliasing));
}

std::shared_ptr<const MidProgram> run(const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                                      const TensorType& output) {
  return implement(plan, inputs, output);
}

// The primitive kinds of a program's steps, in order.
std::vector<std::string> steps(const MidProgram& program) {
  // Reduces each step to its kind so that a test can compare the whole sequence at once. std::get
  // throws if an operation holds something other than a Primitive.
  std::vector<std::string> names;
  for (const auto& operation : program.operations) {
    const auto& primitive = std::get<Primitive>(operation.kind.value);
    names.push_back(std::visit(
        [](const auto& step) -> std::string {
          using T = std::decay_t<decltype(step)>;
          if constexpr (std::is_same_v<T, Primitive::Copy>) return "Copy";
          if constexpr (std::is_same_v<T, Primitive::Compute>) return "Compute";
          // Whatever is neither a copy nor a compute is reported as "Sum", so a new primitive kind
          // would also appear under that name until it gets its own branch.
          return "Sum";
        },
        primitive.value));
  }
  return names;
}

// Throws std::bad_variant_access when the step is of another kind, which is why the tests compare
// steps() before they look into a single step. The same holds for copy_at.
const Primitive::Compute& compute_at(const MidProgram& program, std::size_t index) {
  return std::get<Primitive::Compute>(std::get<Primitive>(program.operations[index].kind.value).value);
}
const Primitive::Copy& copy_at(const MidProgram& program, std::size_t index) {
  return std::get<Primitive::Copy>(std::get<Primitive>(program.operations[index].kind.value).value);
}
const TensorType& type_of(const MidProgram& program, MidValueId id) { return program.values[id.index].tensor_type; }

std::vector<MidValueId> ids(std::initializer_list<std::uint32_t> indices) {
  std::vector<MidValueId> out;
  for (const std::uint32_t i : indices) out.push_back(MidValueId{i});
  return out;
}

// The usual output type of these tests: 8 rows over 4 tiles, so 2 rows of 64 elements on each
// tile.
const TensorType kRows = tensor({8, 64}, f16(), rows_over(4));

// Both inputs already have the output's type, so nothing has to move. The inputs are values 0 and
// 1, and the single compute produces value 2, the program's output.
TEST(ImplementPointwise, InputsOnTheOutputGridNeedOneComputeAndArePriced) {
  const auto program = run(pointwise_plan({TileKernelSpec::Add{}}, {kRows, kRows}, kRows), {kRows, kRows}, kRows);
  ASSERT_TRUE(program);
  EXPECT_EQ(steps(*program), (std::vector<std::string>{"Compute"}));
  ASSERT_EQ(program->inputs.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(program->inputs[i].name, "");
    EXPECT_EQ(program->inputs[i].kind, zur_codegen::graph::GraphInputKind::Host);
    EXPECT_EQ(program->inputs[i].value, MidValueId{i});
  }
  EXPECT_EQ(program->outputs, ids({2}));
  EXPECT_EQ(program->tile_count, 4u);
  EXPECT_EQ(program->operations[0].inputs, ids({0, 1}));
  // Window(2) with parentheses is a vector of two default windows, one per operand.
  EXPECT_EQ(compute_at(*program, 0).operands, Window(2));
  EXPECT_TRUE(compute_at(*program, 0).output_aliases.empty());
  EXPECT_EQ(type_of(*program, MidValueId{2}), kRows);
  // The estimates are only required to be positive, so tuning the cost model does not break this
  // test.
  EXPECT_GT(program->estimated_cycles, 0u);
  EXPECT_GT(program->peak_memory.standard, 0u);
}

// The input has rank 3 and the output rank 2, which leaves an input axis with no output axis to
// follow. The refusal is a null program, not a copy.
TEST(ImplementPointwise, AnInputOfHigherRankThanTheOutputCannotFollowIt) {
  const TensorType wide = tensor({2, 8, 64}, f16(), rows_over(2));
  EXPECT_FALSE(run(pointwise_plan({TileKernelSpec::Add{}}, {wide, kRows}, kRows), {wide, kRows}, kRows));
}

TEST(ImplementPointwise, InputsOnOtherTilesAreCopiedAndTheProgramSpansTheWidest) {
  // The input spreads over 8 tiles; the output over 4.
  const TensorType spread = tensor({8, 64}, f16(), rows_over(8));
  const auto program = run(pointwise_plan({TileKernelSpec::Gelu{}}, {spread}, kRows), {spread}, kRows);
  ASSERT_TRUE(program);
  EXPECT_EQ(steps(*program), (std::vector<std::string>{"Copy", "Compute"}));
  // A default mapping has neither offsets nor a view: the copy moves elements between tiles and
  // leaves their coordinates alone.
  EXPECT_EQ(copy_at(*program, 0).mapping, CoordinateMapping{});
  EXPECT_TRUE(copy_at(*program, 0).reuse_local);
  EXPECT_EQ(type_of(*program, MidValueId{1}), kRows);
  // The copy reads from 8 tiles and the compute runs on 4, and the program has to cover the larger
  // of the two.
  EXPECT_EQ(program->tile_count, 8u);
}

TEST(ImplementPointwise, WritesInPlaceOverTheFirstListedInputOfTheOutputType) {
  // A broadcast bias already on the tiles of the rows it feeds.
  TensorType bias = tensor({64}, f16(), single_tile());
  // Takes the tiling that a pointwise operand of this shape needs for kRows. If the bias stayed on
  // its single tile it would have to be copied first, and the expected step list of one compute
  // would no longer hold.
  bias.format.layout.tiling = *pointwise_input_tiling(bias.shape, kRows);
  const std::vector<TensorType> inputs = {kRows, bias};
  struct Case {
    OutputAliasing aliasing;
    std::vector<MidValueId> compute_inputs;
    std::vector<std::pair<std::size_t, std::size_t>> aliases;
  };
  // The candidates are tried in list order. In {1, 0} the bias is passed over because its type is
  // not the output's, and in {7, 0} index 7 names no input, so both settle on input 0. Value 0 is
  // then listed a second time at position 2 of the compute's inputs, and the alias pair {0, 2}
  // points there. With {1}, an empty list or Fresh, no candidate fits and the inputs stay {0, 1}.
  const std::vector<Case> cases = {
      {{OutputAliasing::MayAliasInputs{{1, 0}}}, ids({0, 1, 0}), {{0, 2}}},
      {{OutputAliasing::MayAliasInputs{{7, 0}}}, ids({0, 1, 0}), {{0, 2}}},
      {{OutputAliasing::MayAliasInputs{{1}}}, ids({0, 1}), {}},
      {{OutputAliasing::MayAliasInputs{{}}}, ids({0, 1}), {}},
      {{OutputAliasing::Fresh{}}, ids({0, 1}), {}},
  };
  for (const Case& c : cases) {
    const auto program = run(pointwise_plan({TileKernelSpec::Add{}}, inputs, kRows, c.aliasing), inputs, kRows);
    ASSERT_TRUE(program) << zur_common::debug_string(c.aliasing);
    ASSERT_EQ(steps(*program), (std::vector<std::string>{"Compute"}));
    EXPECT_EQ(program->operations[0].inputs, c.compute_inputs) << zur_common::debug_string(c.aliasing);
    // Still two windows when the compute lists three inputs: the entry appended for the alias gets
    // no window of its own.
    EXPECT_EQ(compute_at(*program, 0).operands, Window(2));
    EXPECT_EQ(compute_at(*program, 0).output_aliases, c.aliases);
  }
}

// The kernel accumulates in F32 while the output is F16, so the program needs an intermediate
// value. Inputs are values 0 to 2, the F32 result is value 3, and a second compute casts it to the
// output.
TEST(ImplementPointwise, FlashAttentionComputesInF32AndCastsToTheOutputPrecision) {
  const TileKernelSpec kernel{TileKernelSpec::FlashAttention{
      .options = {.causal = true, .scale = {zur_codegen::graph::AttentionScale::InverseSqrtQueryWidth{}}},
      .accumulate = zur_codegen::mid::op::AccumulationPrecision::F32}};
  const TensorType heads = tensor({4, 32, 64}, f16(), rows_over(4));
  const std::vector<TensorType> inputs = {heads, heads, heads};

  const auto program = run(pointwise_plan(kernel, inputs, heads), inputs, heads);
  ASSERT_TRUE(program);
  EXPECT_EQ(steps(*program), (std::vector<std::string>{"Compute", "Compute"}));
  EXPECT_EQ(compute_at(*program, 0).kernel, kernel);
  // Shape and layout stay those of the output; only the precision differs, so the cast runs in
  // place on the same tiles without a copy.
  TensorType wide = heads;
  wide.format.precision = f32();
  EXPECT_EQ(type_of(*program, MidValueId{3}), wide);
  EXPECT_EQ(compute_at(*program, 1).kernel, (TileKernelSpec{TileKernelSpec::Cast{f32(), f16()}}));
  EXPECT_EQ(program->operations[1].inputs, ids({3}));
  EXPECT_EQ(type_of(*program, program->outputs[0]), heads);

  // An F32 output needs no cast.
  TensorType heads32 = heads;
  heads32.format.precision = f32();
  const std::vector<TensorType> inputs32 = {heads32, heads32, heads32};
  const auto direct = run(pointwise_plan(kernel, inputs32, heads32), inputs32, heads32);
  ASSERT_TRUE(direct);
  EXPECT_EQ(steps(*direct), (std::vector<std::string>{"Compute"}));
}

TEST(ImplementView, ViewsAndSlicesAlwaysCopyAndOtherOperatorsHaveNoView) {
  // Splits axis 1 of [8, 64] by 2 into 2 and 32 and merges the 2 into axis 0, which gives 8 * 2 =
  // 16 rows of 32.
  const AxisFactorView fold{.split_axis = 1, .merge_axis = 0, .factor = 2, .reversed = false};
  const TensorType folded = tensor({16, 32}, f16(), rows_over(4));
  const auto viewed = run(make_plan(MidOperator{MidOperator::View{fold}}, OperatorDispatch{OperatorDispatch::View{}},
                                    {kRows}, folded),
                          {kRows}, folded);
  ASSERT_TRUE(viewed);
  EXPECT_EQ(steps(*viewed), (std::vector<std::string>{"Copy"}));
  EXPECT_EQ(copy_at(*viewed, 0).mapping, (CoordinateMapping{.offsets = {}, .view = fold}));
  // Copies made for views and slices leave reuse_local off, unlike the copies that move pointwise
  // operands onto the output's tiles.
  EXPECT_FALSE(copy_at(*viewed, 0).reuse_local);
  EXPECT_EQ(type_of(*viewed, viewed->outputs[0]), folded);

  // A slice from 0 of an axis onto the same tiles still copies.
  const TensorType head = tensor({8, 32}, f16(), rows_over(4));
  // Start 0 covers the slice whose offsets are all zero, where a shortcut that skips the copy
  // would be tempting; start 16 takes columns 16 to 47.
  for (const std::uint32_t start : {0u, 16u}) {
    const AxisSlice slice{.axis = 1, .start = start, .length = 32};
    const auto sliced = run(make_plan(MidOperator{MidOperator::Slice{slice}},
                                      OperatorDispatch{OperatorDispatch::View{}}, {kRows}, head),
                            {kRows}, head);
    ASSERT_TRUE(sliced);
    EXPECT_EQ(steps(*sliced), (std::vector<std::string>{"Copy"}));
    // The offsets have one entry per axis, so the unsliced row axis gets an explicit 0.
    EXPECT_EQ(copy_at(*sliced, 0).mapping, (CoordinateMapping{.offsets = {0, start}, .view = std::nullopt}));
    EXPECT_FALSE(copy_at(*sliced, 0).reuse_local);
  }

  // A View dispatch with an operator that is neither a view nor a slice gives no coordinate
  // mapping to copy by, so the result is null.
  EXPECT_FALSE(run(make_plan(MidOperator{MidOperator::Gelu{}}, OperatorDispatch{OperatorDispatch::View{}}, {kRows},
                             kRows),
                   {kRows}, kRows));
}

TEST(BuilderMaterialize, CopiesForOffsetsOrATypeThatIsNotEquivalent) {
  // Rows named from the end instead of the start: another tiling, same distribution.
  const TensorType renamed = tensor({8, 64}, f16(), make_layout(row_major_order(), 4, {cut(from_end(2), 4)}));
  // Guards the "equivalent" case below: if the two types compared equal, that case would only
  // repeat "equal".
  ASSERT_NE(renamed, kRows);
  TensorType interleaved = kRows;
  interleaved.format.layout.memory_class = MemoryClass::Zur21Interleaved;
  TensorType f32_rows = kRows;
  f32_rows.format.precision = f32();

  struct Case {
    const char* name;
    TensorType target;
    std::vector<std::uint32_t> offsets;
    bool copies;
  };
  // The source value is kRows throughout. No copy is made when the target describes the same
  // distribution and the offsets are absent or all zero; a nonzero offset forces one even for an
  // equal type.
  const std::vector<Case> cases = {
      {"equal", kRows, {}, false},
      {"equal, zero offsets", kRows, {0, 0}, false},
      {"equivalent", renamed, {}, false},
      {"equal, offset", kRows, {0, 8}, true},
      {"other memory class", interleaved, {}, true},
      {"other precision", f32_rows, {}, true},
      {"other tiles", tensor({8, 64}, f16(), rows_over(2)), {}, true},
  };
  for (const Case& c : cases) {
    const std::vector<TensorType> inputs = {kRows};
    // A new builder for every case keeps value 0 as the input and makes operation 0 the copy of
    // this case.
    Builder builder(inputs);
    const MidValueId result = builder.materialize(MidValueId{0}, c.target, c.offsets, false);
    EXPECT_EQ(result != MidValueId{0}, c.copies) << c.name;
    // Without a copy there is no operation 0 to inspect.
    if (!c.copies) continue;
    EXPECT_EQ(builder.type(result), c.target) << c.name;
    const auto& copy = std::get<Primitive::Copy>(std::get<Primitive>(builder.program().operations[0].kind.value).value);
    EXPECT_EQ(copy.mapping.offsets, c.offsets) << c.name;
  }
}

// Layer norm over [8, 1024]: rows in two groups of four tiles, the normalised
// axis in four parts within a group.
TensorType norm_output(std::uint32_t width) {
  // Two row parts times four width parts make up the 8 tiles. For a width of 1024 each tile holds
  // 4 rows of 1024 / 4 = 256 elements.
  return tensor({8, width}, f16(),
                make_layout(row_major_order(), 8, {cut(from_start(0), 2, 1, 4), cut(from_end(1), 4, 1, 1)}));
}

// The part count is passed apart from the output layout, so a test can ask for a count that
// differs from the four parts of norm_output().
OperatorPlan norm_plan(std::uint16_t parts, const std::vector<TensorType>& inputs, const TensorType& output) {
  return make_plan(MidOperator{MidOperator::LayerNorm{}}, OperatorDispatch{OperatorDispatch::LayerNorm{parts}},
                   inputs, output);
}

// Places the scale and the bias differently on purpose: the scale sits on one tile and must be
// copied, while the bias already has the tiling the output needs.
std::vector<TensorType> norm_inputs(const TensorType& output) {
  TensorType scale = tensor({output.shape.dims[1]}, f16(), single_tile());
  TensorType bias = scale;
  bias.format.layout.tiling = *pointwise_input_tiling(bias.shape, output);
  return {output, scale, bias};
}

// Inputs 0, 1 and 2 are the data, scale and bias. The steps then produce value 3, the copied
// scale; 4, the moments of each part; 5, the gathered moments; and 6, the output.
TEST(ImplementLayerNorm, GathersThePartialMomentsOfAllPartsBeforeApplying) {
  const TensorType output = norm_output(1024);
  const auto inputs = norm_inputs(output);
  const auto program = run(norm_plan(4, inputs, output), inputs, output);
  ASSERT_TRUE(program);
  // The scale is copied onto the grid; the input and the bias are there already.
  EXPECT_EQ(steps(*program), (std::vector<std::string>{"Copy", "Compute", "Copy", "Compute"}));
  EXPECT_EQ(program->operations[0].inputs, ids({1}));

  // The axes are 8 rows, 4 parts and 2 statistics. The cuts follow the output's tiles, so a tile
  // holds the two statistics of its own part for its 4 rows.
  TensorType moments = tensor({8, 4, 2}, f32(),
                              make_layout(row_major_order(), 8, {cut(from_start(0), 2, 1, 4), cut(from_start(1), 4, 1, 1)}));
  EXPECT_EQ(compute_at(*program, 1).kernel, TileKernelSpec{TileKernelSpec::LayerNormMoments{}});
  EXPECT_EQ(program->operations[1].inputs, ids({0}));
  EXPECT_EQ(type_of(*program, MidValueId{4}), moments);

  TensorType gathered = moments;
  // Dropping the cut of the part axis while replicating four times gives every tile of a group the
  // moments of all four parts: 2 row groups times 4 replicas are again the 8 tiles.
  gathered.format.layout.tiling.axes.pop_back();
  gathered.format.layout.tiling.replicas = 4;
  EXPECT_EQ(program->operations[2].inputs, ids({4}));
  EXPECT_EQ(type_of(*program, MidValueId{5}), gathered);
  EXPECT_TRUE(copy_at(*program, 2).reuse_local);

  EXPECT_EQ(compute_at(*program, 3).kernel, TileKernelSpec{TileKernelSpec::LayerNormApply{.parts = 4}});
  // Operand order matters to the apply kernel: data, copied scale, bias, gathered moments.
  EXPECT_EQ(program->operations[3].inputs, ids({0, 3, 2, 5}));
  EXPECT_EQ(type_of(*program, program->outputs[0]), output);
}

TEST(ImplementLayerNorm, NeedsTwoPartsAndAWidthInWholeFourElementGroupsPerPart) {
  struct Case {
    std::uint16_t parts;
    std::uint32_t width;
    bool implemented;
  };
  // 1024 / 4 = 256 is a multiple of 4, but 1000 / 4 = 250 is not. With 1 or 0 parts there is
  // nothing to gather across tiles, and this dispatch yields null.
  for (const Case c : {Case{4, 1024, true}, Case{4, 1000, false}, Case{1, 1024, false}, Case{0, 1024, false}}) {
    const TensorType output = norm_output(c.width);
    const auto inputs = norm_inputs(output);
    EXPECT_EQ(run(norm_plan(c.parts, inputs, output), inputs, output) != nullptr, c.implemented)
        << c.parts << " parts of " << c.width;
  }
}

}  // namespace

}  // namespace implementation_pointwise_test
