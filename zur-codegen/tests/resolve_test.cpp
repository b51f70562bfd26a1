// Implementation resolution and copy composition: operators replaced by their
// implementations with fresh values and rotations, slice-wise conversions
// dropped or completed, copy chains folded, and independent copy batches.

#include "zur-codegen/mid/implementation/resolve.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "estimate_test_support.hpp"
#include "zur-codegen/mid/copy.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"

namespace resolve_test {

namespace {

using namespace estimate_test;
namespace impl = zur_codegen::mid::implementation;
namespace copy = zur_codegen::mid::copy;
namespace op = zur_codegen::mid::op;
using zur_codegen::graph::OperationId;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidOperationKind;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidRepeat;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::OperatorOperation;
using zur_codegen::mid::primitive::CoordinateMapping;
using zur_codegen::mid::primitive::Primitive;

// A one-dimensional tensor; the defaults, F16 on a single tile, make a difference in precision or
// length stand out in the tests.
TensorType vector_of(std::uint32_t n, Precision precision = f16(), Layout layout = single_tile()) {
  return tensor({n}, std::move(precision), std::move(layout));
}

// For a pointwise plan, new values take the rotation of the result; the gemm plans below take that
// of an input.
op::OperatorPlan pointwise_plan() {
  return op::OperatorPlan{.op = op::MidOperator{op::MidOperator::Gelu{}},
                          .dispatch = op::OperatorDispatch{op::OperatorDispatch::Pointwise{
                              op::TileKernelSpec{op::TileKernelSpec::Gelu{}}}},
                          .requirements = {},
                          .deferred_output = std::nullopt};
}

// The orientation is the only part the tests vary, since it decides which of the two operands sets
// the rotation of new values.
op::OperatorPlan gemm_plan(op::GemmOrientation orientation) {
  return op::OperatorPlan{
      .op = op::MidOperator{op::MidOperator::Gemm{{}, f16(), op::AccumulationPrecision::F32}},
      .dispatch = op::OperatorDispatch{op::OperatorDispatch::BlockedGemm{
          .inner_block = 64, .output_column_block = 64, .orientation = orientation, .distribution = {}}},
      .requirements = {},
      .deferred_output = std::nullopt};
}

// Without an implementation the resolver has to ask its implementer; with one it can use the
// cached program. The default source of 9 lets tests check that inlined steps still name the
// operator they came from.
MidOperation planned(op::OperatorPlan plan, std::vector<MidValueId> inputs, std::vector<MidValueId> results,
                     std::shared_ptr<const MidProgram> implementation = nullptr,
                     std::optional<OperationId> source = OperationId{9}) {
  // The qualified name is needed because the variable being declared is called operation too and
  // hides the function inside its own initialiser.
  MidOperation operation = estimate_test::operation(
      MidOperationKind{OperatorOperation{std::move(plan), {}, std::move(implementation)}}, std::move(inputs),
      std::move(results));
  operation.source = source;
  return operation;
}

// Everything but the output materialization keeps its default, because that setting decides
// whether resolve may drop the conversion.
MidOperation conversion(MidValueId from, MidValueId to, op::OperandMaterialization materialization) {
  op::ConversionPlan plan;
  plan.output.materialization = materialization;
  return operation(MidOperationKind{plan}, {from}, {to});
}

// The offsets say where in the source the copied window starts; an empty list together with the
// absent second part of the mapping is a plain copy.
MidOperation copy_step(MidValueId from, MidValueId to, std::vector<std::uint32_t> offsets, bool reuse_local) {
  return operation(MidOperationKind{Primitive{Primitive::Copy{CoordinateMapping{std::move(offsets), std::nullopt},
                                                              reuse_local}}},
                   {from}, {to});
}

// The kernel is only a marker here, so it may be given several inputs; the tests look at the
// values it reads and writes and not at what it computes.
MidOperation gelu(std::vector<MidValueId> inputs, MidValueId result) {
  return compute(op::TileKernelSpec{op::TileKernelSpec::Gelu{}}, std::move(inputs), result);
}

// An implementation: its inputs, then one intermediate per entry of
// `intermediates` (each computed from the previous value), then the output
// computed from the last one; every kernel reads all it names.
std::shared_ptr<const MidProgram> chain_implementation(std::vector<TensorType> inputs,
                                                       std::vector<TensorType> intermediates, TensorType output,
                                                       std::vector<std::uint16_t> offsets = {}) {
  ProgramBuilder b(1);
  std::vector<MidValueId> ids;
  for (TensorType& input : inputs) ids.push_back(b.input(std::move(input), zur_codegen::graph::GraphInputKind::Host));
  // The first kernel reads every input, and later ones read only the value before them. With two
  // inputs and one intermediate the steps are [0, 1] -> 2 and [2] -> 3.
  std::vector<MidValueId> reads = ids;
  for (TensorType& intermediate : intermediates) {
    const MidValueId next = b.value(std::move(intermediate));
    b.program.operations.push_back(gelu(reads, next));
    // Steps that write an intermediate get 11 and the final one gets 13, so a test can see that
    // the estimates are carried over to the right steps.
    b.program.operations.back().estimated_cycles = 11;
    reads = {next};
  }
  const MidValueId result = b.value(std::move(output));
  b.program.operations.push_back(gelu(reads, result));
  b.program.operations.back().estimated_cycles = 13;
  b.program.outputs = {result};
  for (std::size_t i = 0; i < offsets.size(); ++i) b.program.values[i].tile_offset = offsets[i];
  return std::make_shared<const MidProgram>(std::move(b.program));
}

// Counts calls, remembers the input types of the last one and answers with a
// fixed implementation (or none).
struct StubImplementer {
  // A stub built without an answer behaves as an implementer that has no implementation to offer.
  explicit StubImplementer(std::shared_ptr<const MidProgram> answer = nullptr) : answer(std::move(answer)) {}

  std::shared_ptr<const MidProgram> answer;
  int calls = 0;
  std::vector<TensorType> last_inputs;

  // The lambda holds a pointer to this stub, so the stub has to live as long as the function is
  // used. A temporary works in a call such as resolve(program, StubImplementer{}.function()),
  // because it lives until the whole expression has ended.
  impl::Implementer function() {
    return [this](const op::OperatorPlan&, std::span<const TensorType> inputs, const TensorType&) {
      ++calls;
      // Copies the types, since the span only refers to storage that belongs to the caller.
      last_inputs.assign(inputs.begin(), inputs.end());
      return answer;
    };
  }
};

// Gives null when the step is still an operator, a conversion or a repeat.
const Primitive* primitive_of(const MidOperation& operation) { return std::get_if<Primitive>(&operation.kind.value); }

// The implementation numbers its values on its own: 0 is its input, 1 the intermediate and 2 its
// output. Inlining maps its input to x and its output to y, and only the intermediate needs a new
// value, which gets id 2 in the outer program.
TEST(Resolve, InlinesACachedImplementationWithFreshValues) {
  ProgramBuilder b(8);
  const MidValueId x = b.input(vector_of(16), zur_codegen::graph::GraphInputKind::Host);
  const MidValueId y = b.value(vector_of(16), 3);
  b.program.values[y.index].origin = zur_codegen::graph::ValueId{42};
  // x gets the same rotation as y, so no rotation copy is needed and the step count stays at two.
  b.program.values[x.index].tile_offset = 3;
  b.program.operations.push_back(
      planned(pointwise_plan(), {x}, {y}, chain_implementation({vector_of(16)}, {vector_of(16, f32())}, vector_of(16))));
  b.program.outputs = {y};
  StubImplementer stub;

  const auto resolved = impl::resolve(b.program, stub.function());
  ASSERT_TRUE(resolved);
  // The cached implementation fits the operand types, so the implementer is not asked.
  EXPECT_EQ(stub.calls, 0);
  ASSERT_EQ(resolved->values.size(), 3u);
  const auto& fresh = resolved->values[2];
  EXPECT_EQ(fresh.id, (MidValueId{2}));
  EXPECT_EQ(fresh.storage_group, (MidValueId{2}));
  // The new value takes its rotation and its origin from the result y, but its type from the
  // implementation.
  EXPECT_EQ(fresh.tile_offset, 3);
  EXPECT_EQ(fresh.origin, (zur_codegen::graph::ValueId{42}));
  EXPECT_EQ(fresh.tensor_type, vector_of(16, f32()));

  ASSERT_EQ(resolved->operations.size(), 2u);
  EXPECT_EQ(resolved->operations[0].inputs, std::vector<MidValueId>{x});
  EXPECT_EQ(resolved->operations[0].results, std::vector<MidValueId>{MidValueId{2}});
  EXPECT_EQ(resolved->operations[1].inputs, std::vector<MidValueId>{MidValueId{2}});
  EXPECT_EQ(resolved->operations[1].results, std::vector<MidValueId>{y});
  for (const MidOperation& step : resolved->operations) {
    EXPECT_EQ(step.source, (OperationId{9}));
    EXPECT_NE(primitive_of(step), nullptr);
  }
  EXPECT_EQ(resolved->operations[0].estimated_cycles, 11u);
  EXPECT_EQ(resolved->operations[1].estimated_cycles, 13u);
}

// An operator can convert slice by slice as it reads, so a conversion read only by operators need
// not run in full. The operator is then wired to x, whose type is F32 where a was F16.
TEST(Resolve, DropsSliceConversionsReadOnlyByOperators) {
  // x -> a through a slice-wise conversion, then an operator on a that
  // carries a cached implementation for a's type.
  ProgramBuilder b(4);
  const MidValueId x = b.input(vector_of(16, f32()), zur_codegen::graph::GraphInputKind::Host);
  const MidValueId a = b.value(vector_of(16, f16()));
  const MidValueId y = b.value(vector_of(16));
  b.program.operations = {
      conversion(x, a, op::OperandMaterialization::DispatchSlices),
      planned(pointwise_plan(), {a}, {y}, chain_implementation({vector_of(16, f16())}, {}, vector_of(16)))};
  b.program.outputs = {y};
  // The stub answers for the F32 input, and the checks on its call count and last input types show
  // that the operator was implemented afresh for that type.
  StubImplementer stub(chain_implementation({vector_of(16, f32())}, {}, vector_of(16)));

  const auto resolved = impl::resolve(b.program, stub.function());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(stub.calls, 1);
  EXPECT_EQ(stub.last_inputs, std::vector<TensorType>{vector_of(16, f32())});
  ASSERT_EQ(resolved->operations.size(), 1u);
  EXPECT_EQ(resolved->operations[0].inputs, std::vector<MidValueId>{x});
  EXPECT_EQ(resolved->operations[0].results, std::vector<MidValueId>{y});
}

// A region output or a copy needs the converted value in memory, so the conversion has to stay,
// and its materialization changes from DispatchSlices to Complete.
TEST(Resolve, KeepsDirectlyReadConversionsAsComplete) {
  struct Case {
    const char* name;
    bool result_is_output;
  };
  // The first case ends with the conversion alone; the second adds a copy that reads its result,
  // hence one or two resolved steps.
  for (const Case c : {Case{"region output", true}, Case{"read by a copy", false}}) {
    ProgramBuilder b(4);
    // The conversion changes the precision, so no copy chain absorbs it.
    const MidValueId x = b.input(vector_of(16, f16()), zur_codegen::graph::GraphInputKind::Host);
    const MidValueId a = b.value(vector_of(16, f32()));
    const MidValueId y = b.value(vector_of(16, f32()));
    b.program.operations = {conversion(x, a, op::OperandMaterialization::DispatchSlices)};
    if (c.result_is_output) {
      b.program.outputs = {a};
    } else {
      // The copy keeps the F32 type of a, so it is not the reason for the conversion; it is only a
      // reader that is not an operator.
      b.program.operations.push_back(copy_step(a, y, {}, false));
      b.program.outputs = {y};
    }

    const auto resolved = impl::resolve(b.program, StubImplementer{}.function());
    ASSERT_TRUE(resolved) << c.name;
    ASSERT_EQ(resolved->operations.size(), c.result_is_output ? 1u : 2u) << c.name;
    const auto* plan = std::get_if<op::ConversionPlan>(&resolved->operations[0].kind.value);
    ASSERT_NE(plan, nullptr) << c.name;
    EXPECT_EQ(plan->output.materialization, op::OperandMaterialization::Complete) << c.name;
  }
}

// The rotations 5, 7 and 2 are all different, so the offset found on the new value shows which
// operand it was taken from.
TEST(Resolve, RotatesNewValuesByTheOperandTheOperatorRunsOn) {
  struct Case {
    const char* name;
    op::OperatorPlan plan;
    std::uint16_t expected;
  };
  // Inputs at rotations 5 and 7, the result at 2.
  const std::vector<Case> cases{{"gemm, normal: first input", gemm_plan(op::GemmOrientation::Normal), 5},
                                {"gemm, swapped: second input", gemm_plan(op::GemmOrientation::Swapped), 7},
                                {"pointwise: the result", pointwise_plan(), 2}};
  for (const Case& c : cases) {
    ProgramBuilder b(16);
    const MidValueId left = b.value(vector_of(16), 5);
    const MidValueId right = b.value(vector_of(16), 7);
    const MidValueId y = b.value(vector_of(16), 2);
    b.program.operations = {planned(c.plan, {left, right}, {y})};
    // The values left, right and y take ids 0 to 2, so the first value that resolve adds is at
    // index 3.
    b.program.outputs = {y};
    // The intermediate is the first new value; rotation copies come after it.
    StubImplementer stub(chain_implementation({vector_of(16), vector_of(16)}, {vector_of(16)},
                                                        vector_of(16)));

    const auto resolved = impl::resolve(b.program, stub.function());
    ASSERT_TRUE(resolved) << c.name;
    // A lower bound only: operands at other rotations may need copies, and these add values after
    // index 3.
    ASSERT_GE(resolved->values.size(), 4u) << c.name;
    EXPECT_EQ(resolved->values[3].tile_offset, c.expected) << c.name;
  }
}

// The operands of an inlined kernel have to sit at the rotation of its result. x is at 0 and y at
// 4, so x goes through a copy; w is at 4 already and is read directly.
TEST(Resolve, CopiesOperandsOntoTheRotationOfTheKernelResult) {
  ProgramBuilder b(16);
  const MidValueId x = b.value(vector_of(16), 0);
  const MidValueId w = b.value(vector_of(16), 4);
  const MidValueId y = b.value(vector_of(16), 4);
  b.program.operations = {planned(pointwise_plan(), {x, w}, {y})};
  b.program.outputs = {y};
  StubImplementer stub(chain_implementation({vector_of(16), vector_of(16)}, {}, vector_of(16)));

  const auto resolved = impl::resolve(b.program, stub.function());
  ASSERT_TRUE(resolved);
  // x (rotation 0) is copied to a new value at rotation 4 right before the kernel; w is not.
  ASSERT_EQ(resolved->values.size(), 4u);
  // The copy writes a new value in a storage group of its own, so x itself is left unchanged for
  // other readers.
  const auto& rotated = resolved->values[3];
  EXPECT_EQ(rotated.tile_offset, 4);
  EXPECT_EQ(rotated.storage_group, (MidValueId{3}));
  EXPECT_EQ(rotated.tensor_type, b.program.values[x.index].tensor_type);
  ASSERT_EQ(resolved->operations.size(), 2u);
  const MidOperation& rotation = resolved->operations[0];
  const auto* step = zur_codegen::mid::copy_of(rotation);
  ASSERT_NE(step, nullptr);
  // A default mapping has no offsets, so the whole of x is copied. reuse_local is set as well, and
  // the copy carries the source of the operator it serves.
  EXPECT_EQ(step->mapping, CoordinateMapping{});
  EXPECT_TRUE(step->reuse_local);
  EXPECT_EQ(rotation.source, (OperationId{9}));
  EXPECT_EQ(rotation.inputs, std::vector<MidValueId>{x});
  EXPECT_EQ(rotation.results, std::vector<MidValueId>{MidValueId{3}});
  EXPECT_EQ(resolved->operations[1].inputs, (std::vector<MidValueId>{MidValueId{3}, w}));
}

// Resolution has to descend into loops. The operator in the body is replaced, while its result
// remains y, the value the body yields.
TEST(Resolve, ResolvesRepeatBodies) {
  ProgramBuilder b(4);
  const MidValueId x = b.value(vector_of(16));
  const MidValueId y = b.value(vector_of(16));
  MidOperation loop = repeat(3, {planned(pointwise_plan(), {x}, {y})});
  std::get<MidRepeat>(loop.kind.value).body.yields = {y};
  b.program.operations = {loop};
  StubImplementer stub(chain_implementation({vector_of(16)}, {}, vector_of(16)));

  const auto resolved = impl::resolve(b.program, stub.function());
  ASSERT_TRUE(resolved);
  const auto& body = std::get<MidRepeat>(resolved->operations[0].kind.value).body.operations;
  ASSERT_EQ(body.size(), 1u);
  EXPECT_NE(primitive_of(body[0]), nullptr);
  EXPECT_EQ(body[0].results, std::vector<MidValueId>{y});
}

// One operator that cannot be inlined makes the whole call fail, at the top level or inside a
// repeat.
TEST(Resolve, FailsWhenAnOperatorCannotBeInlined) {
  struct Case {
    const char* name;
    bool has_results;
    bool in_repeat;
    std::shared_ptr<const MidProgram> answer;
  };
  // Copies the shared program because shared implementations are const and this one has to be
  // altered.
  auto malformed = std::make_shared<MidProgram>(*chain_implementation({vector_of(16)}, {}, vector_of(16)));
  // The implementation has only the values 0 and 1, so 7 names nothing and cannot be mapped to the
  // outer program.
  malformed->operations[0].inputs = {MidValueId{7}};
  // Paired with the operator that has no results, so that case fails for the missing result and
  // not for want of an implementation.
  const auto good = chain_implementation({vector_of(16)}, {}, vector_of(16));
  const std::vector<Case> cases{{"no implementation", true, false, nullptr},
                                {"no implementation in a repeat body", true, true, nullptr},
                                {"operator without results", false, false, good},
                                {"implementation names an unknown value", true, false, malformed}};
  for (const Case& c : cases) {
    ProgramBuilder b(4);
    const MidValueId x = b.value(vector_of(16));
    const MidValueId y = b.value(vector_of(16));
    MidOperation step = planned(pointwise_plan(), {x}, c.has_results ? std::vector<MidValueId>{y} : std::vector<MidValueId>{});
    // Wraps the step in a loop that yields y, which puts the failing operator one level down.
    if (c.in_repeat) {
      step = repeat(2, {step});
      std::get<MidRepeat>(step.kind.value).body.yields = {y};
    }
    b.program.operations = {step};
    StubImplementer stub(c.answer);
    EXPECT_FALSE(impl::resolve(b.program, stub.function())) << c.name;
  }
}

TEST(Resolve, ReportsTheOperatorItCannotImplement) {
  // The text is collected as JSON so that the fields can be checked one by one.
  static std::ostringstream sink;  // outlives the test: the writer stays installed
  // A static stream keeps its text if the test runs again in the same process, so it is emptied
  // first.
  sink.str("");
  // Debug level is needed because the event is reported at DEBUG. The setting is global and is
  // therefore put back right after the call under test.
  zur_common::log::install({*zur_common::log::Filter::parse("debug"), zur_common::log::Format::Json}, &sink);
  ProgramBuilder b(4);
  const MidValueId x = b.value(vector_of(16));
  // The output has 8 elements and the input 16, so swapped types in the event would be noticed.
  const MidValueId y = b.value(vector_of(8));
  b.program.operations = {planned(pointwise_plan(), {x}, {y})};
  EXPECT_FALSE(impl::resolve(b.program, StubImplementer{}.function()));
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);

  const auto event = zur_common::testing::JsonValue::parse(sink.str());
  EXPECT_EQ(event["level"], "DEBUG");
  EXPECT_EQ(event["target"], "zur_codegen::mid::implementation");
  EXPECT_EQ(event["fields"]["message"], "cannot resolve operator implementation");
  EXPECT_EQ(event["fields"]["source"], "Some(OperationId(9))");
  EXPECT_EQ(event["fields"]["plan"], zur_common::debug_string(pointwise_plan()));
  EXPECT_EQ(event["fields"]["inputs"], zur_common::debug_string(std::vector<TensorType>{vector_of(16)}));
  EXPECT_EQ(event["fields"]["output"], zur_common::debug_string(vector_of(8)));
}

// Values 0..3 along a chain of shrinking vectors.
struct Chain {
  // The sizes fit the windows the tests copy: from 16 elements, offset 1 leaves 15, offset 2
  // leaves 13 and offset 1 leaves 12.
  ProgramBuilder b{4};
  std::vector<MidValueId> v;
  Chain() {
    for (std::uint32_t n : {16u, 15u, 13u, 12u}) v.push_back(b.value(vector_of(n)));
  }
};

// Offsets add up along the chain: 1 + 2 + 1 = 4, and 4 + 12 = 16 ends exactly at the end of the
// first value. The joined copy may reuse local data only if all three steps could, so a single
// false among them gives false.
TEST(Compose, CollapsesAChainIntoItsLastCopy) {
  struct Case {
    const char* name;
    bool reuse[3];
    bool expected;
  };
  for (const Case c : {Case{"all reuse", {true, true, true}, true}, Case{"middle does not", {true, false, true}, false},
                       Case{"last does not", {true, true, false}, false}}) {
    Chain chain;
    const auto& v = chain.v;
    std::vector<MidOperation> operations{copy_step(v[0], v[1], {1}, c.reuse[0]), copy_step(v[1], v[2], {2}, c.reuse[1]),
                                         copy_step(v[2], v[3], {1}, c.reuse[2])};
    // The estimate was made for the old last copy. The joined one reads another source, so its
    // figure has to be reset to 0.
    operations[2].estimated_cycles = 99;
    copy::compose(operations, chain.b.program.values, std::vector<MidValueId>{v[3]});
    ASSERT_EQ(operations.size(), 1u) << c.name;
    EXPECT_EQ(operations[0].inputs, std::vector<MidValueId>{v[0]}) << c.name;
    EXPECT_EQ(operations[0].results, std::vector<MidValueId>{v[3]}) << c.name;
    EXPECT_EQ(operations[0].estimated_cycles, 0u) << c.name;
    const auto* step = zur_codegen::mid::copy_of(operations[0]);
    ASSERT_NE(step, nullptr) << c.name;
    EXPECT_EQ(step->mapping.offsets, std::vector<std::uint32_t>{4}) << c.name;
    EXPECT_EQ(step->reuse_local, c.expected) << c.name;
  }
}

// Folding v[1] away would leave an output unwritten in the first case. In the second, the kernel
// touches neither v[1] nor v[2], yet its position between the copies is enough to keep them apart.
TEST(Compose, KeepsChainsWhoseIntermediateIsUsedElsewhere) {
  struct Case {
    const char* name;
    bool intermediate_is_output;
    bool compute_between;
  };
  for (const Case c : {Case{"intermediate is also an output", true, false},
                       Case{"a kernel between the copies", false, true}}) {
    Chain chain;
    const auto& v = chain.v;
    std::vector<MidOperation> operations{copy_step(v[0], v[1], {1}, true)};
    if (c.compute_between) operations.push_back(gelu({v[0]}, v[3]));
    operations.push_back(copy_step(v[1], v[2], {2}, true));
    std::vector<MidValueId> outputs{v[2]};
    if (c.intermediate_is_output) outputs.push_back(v[1]);
    const std::size_t before = operations.size();
    copy::compose(operations, chain.b.program.values, outputs);
    ASSERT_EQ(operations.size(), before) << c.name;
    // The last copy still reads the intermediate, so nothing was redirected past it.
    EXPECT_EQ(operations.back().inputs, std::vector<MidValueId>{v[1]}) << c.name;
  }
}

// The first copy may vanish only if the direct copy from source to result is still acceptable. A
// change of precision prevents that, and when the element orders differ, the block orientation,
// the precision and the replication of the result decide.
TEST(Compose, FoldsOnlyWhenTheElementTypesAgree) {
  const TensorType row = vector_of(16, f16());
  // Two replicas over two tiles, used as the result that is more replicated than the single-tile
  // middle value.
  const Layout replicated = make_layout(row_major_order(), 2, {}, 2);
  struct Case {
    const char* name;
    TensorType source;
    TensorType middle;
    TensorType result;
    bool composed;
  };
  const std::vector<Case> cases{
      {"same element types", row, row, row, true},
      {"precision changes", row, row, vector_of(16, f32()), false},
      {"orders differ, same block orientation",
       tensor({16, 16}, f16(), single_tile(block_matrix(16, 16))),
       tensor({16, 16}, f16(), single_tile(amp(AmpOrder::TransposedLeft))),
       tensor({16, 16}, f16(), single_tile(amp(AmpOrder::TransposedLeft))), true},
      {"orders differ, same orientation, F32 source",
       tensor({16, 16}, f32(), single_tile(block_matrix(8, 16))),
       tensor({16, 16}, f32(), single_tile(amp(AmpOrder::TransposedLeft))),
       tensor({16, 16}, f32(), replicated), false},
      {"orders differ, result no more replicated than the middle",
       tensor({16, 16}, f16(), single_tile(amp(AmpOrder::Left))),
       tensor({16, 16}, f16(), single_tile(amp(AmpOrder::TransposedLeft))),
       tensor({16, 16}, f16(), single_tile()), true},
      {"orders differ, result more replicated than the middle",
       tensor({16, 16}, f16(), single_tile(amp(AmpOrder::Left))),
       tensor({16, 16}, f16(), single_tile(amp(AmpOrder::TransposedLeft))),
       tensor({16, 16}, f16(), replicated), false},
  };
  for (const Case& c : cases) {
    ProgramBuilder b(4);
    const MidValueId s = b.value(c.source);
    const MidValueId m = b.value(c.middle);
    const MidValueId r = b.value(c.result);
    // The first step is a conversion: it takes part as an identity copy.
    std::vector<MidOperation> operations{conversion(s, m, op::OperandMaterialization::Complete),
                                         copy_step(m, r, {}, true)};
    // Only r is an output, so the middle value is free to disappear, and whether it does depends
    // on the three types alone.
    copy::compose(operations, b.program.values, std::vector<MidValueId>{r});
    EXPECT_EQ(operations.size(), c.composed ? 1u : 2u) << c.name;
    if (c.composed) {
      const auto* step = zur_codegen::mid::copy_of(operations[0]);
      ASSERT_NE(step, nullptr) << c.name;
      // The copy step allows local reuse but the conversion does not count as doing so, hence
      // false for the folded copy.
      EXPECT_FALSE(step->reuse_local) << c.name;
      EXPECT_EQ(operations[0].inputs, std::vector<MidValueId>{s}) << c.name;
    }
  }
}

// The prefix is the run of leading copies that could be carried out together, because none reads
// or writes storage that another one writes.
TEST(IndependentPrefix, CountsCopiesOverDisjointStorage) {
  // Storage keys: values 0..5 are groups 0..5, except that value 5 shares group 4.
  const std::vector<std::uint32_t> keys{0, 1, 2, 3, 4, 4};
  // The third argument becomes the source operation, which matters only when the prefix has to
  // stop at a change of source.
  const auto copy_from = [](std::uint32_t from, std::uint32_t to, std::uint32_t source) {
    MidOperation step = copy_step(MidValueId{from}, MidValueId{to}, {}, false);
    step.source = OperationId{source};
    return step;
  };
  struct Case {
    const char* name;
    std::vector<MidOperation> operations;
    bool stop_at_source_change;
    std::size_t expected;
  };
  // The chain stops at 1 because the second copy reads what the first one writes. Copying 0 to 1
  // and then 2 to 0 stops there too, since the second would overwrite an input of the first. The
  // pair 0 to 1 and 2 to 3 is disjoint and gives 2, unless the flag is set and the sources 1 and 2
  // differ.
  const std::vector<Case> cases{
      {"empty", {}, false, 0},
      {"a chain a -> b -> c", {copy_from(0, 1, 1), copy_from(1, 2, 1)}, false, 1},
      {"two copies writing one storage group", {copy_from(0, 4, 1), copy_from(1, 5, 1)}, false, 1},
      {"a copy overwriting what an earlier one reads", {copy_from(0, 1, 1), copy_from(2, 0, 1)}, false, 1},
      {"independent, different operations, flag set", {copy_from(0, 1, 1), copy_from(2, 3, 2)}, true, 1},
      {"independent, different operations, flag clear", {copy_from(0, 1, 1), copy_from(2, 3, 2)}, false, 2},
      {"a kernel ends the prefix", {copy_from(0, 1, 1), gelu({MidValueId{2}}, MidValueId{3})}, false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy::independent_copy_prefix(c.operations, c.stop_at_source_change, keys), c.expected) << c.name;
  }

  const auto staging = op::ReductionStaging{op::ReductionStaging::Complete{}};
  // Two sums over separate storage, then a copy. The sum prefix ends at the copy and is 2 long,
  // while the copy prefix is 0 because the list begins with a step of the other kind.
  const std::vector<MidOperation> sums{sum_of(MidValueId{0}, MidValueId{1}, 0, staging),
                                       sum_of(MidValueId{2}, MidValueId{3}, 0, staging),
                                       copy_from(4, 5, 0)};
  EXPECT_EQ(copy::independent_sum_prefix(sums, false, keys), 2u);
  EXPECT_EQ(copy::independent_copy_prefix(sums, false, keys), 0u);
}

}  // namespace

}  // namespace resolve_test
