/*
 * Checks which conversions are inserted to bring a value to a requested precision and layout. A
 * fixture holds the lowering state, the operation list and a model with fixed prices; a request
 * may append operations and change the state, and the tests read the result back as a chain of
 * formats and strategies. State and list carry over between requests on one fixture, so the tests
 * on reuse and on retargeted parameters depend on the order of their calls.
 */
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "baseline_test_support.hpp"
#include "zur-codegen/mid/lowering/early_cast_format.hpp"
#include "zur-codegen/mid/lowering/ensure_format.hpp"
#include "zur-common/debug.hpp"

namespace lowering_ensure_format_test {

namespace {

using namespace baseline_test;
using mid::layout::AmpOrder;
using mid::lowering::LoweringState;
using mid::op::ConversionPlan;
using mid::op::ConversionStrategy;
using mid::op::OperandMaterialization;

const graph::TensorShape kShape{64, 64};
const graph::OperationId kSource{7};

Layout left() { return Layout::amp_left(64, 1); }
Layout block() { return Layout::block_major_matrix(64, 1); }
// Keeps the tiling of `left()` and swaps only the order, which makes it the row-major twin the
// cases below speak of.
Layout rows() { return with_order(left(), row_major()); }

const ConversionPlan& plan_of(const MidOperation& operation) { return std::get<ConversionPlan>(operation.kind.value); }

// The formats a chain of conversions passes through, and their strategies.
struct Chain {
  std::vector<TensorFormat> formats;
  std::vector<ConversionStrategy> strategies;
};

// Lists the format each operation produces, taken from its first result, so the starting format is
// absent and both vectors have one entry per operation.
Chain chain(const LoweringState& state, const std::vector<MidOperation>& operations) {
  Chain c;
  for (const auto& operation : operations) {
    c.formats.push_back(state.value(operation.results[0]).tensor_type.format);
    c.strategies.push_back(plan_of(operation).strategy);
  }
  return c;
}

struct Fixture {
  LoweringState state;
  std::vector<MidOperation> operations;
  TableModel model;

  MidValueId ensure(MidValueId value, TensorFormat format, bool early = false,
                    OperandMaterialization materialization = OperandMaterialization::Complete) {
    return mid::lowering::ensure_format(value, std::move(format), materialization, early, kSource, model, state,
                                        operations);
  }
};

TEST(EnsureFormat, ValueAlreadyInFormatIsReturnedAsItIs) {
  Fixture f;
  const auto v = add_value(f.state, TensorType{kShape, {f16(), left()}});
  EXPECT_EQ(f.ensure(v, {f16(), left()}), v);
  EXPECT_TRUE(f.operations.empty());
}

TEST(EnsureFormat, StepTables) {
  using S = ConversionStrategy;
  struct Case {
    const char* name;
    TensorFormat from;
    TensorFormat to;
    std::vector<TensorFormat> formats;
    std::vector<S> strategies;
  };
  // The fp8 rescale takes three steps because its cast runs between row-major formats: {f8(0),
  // left} becomes {f8(0), rows}, is cast to {f8(2), rows}, then laid out as {f8(2), left}.
  // Starting from rows drops the first step. Narrowing from block-major needs only two, since the
  // cast can read row-major and write AMP-left directly.
  const std::vector<Case> cases{
      {"same precision: one re-layout", {f16(), rows()}, {f16(), left()}, {{f16(), left()}}, {S::StageLogicalThenTransform}},
      {"same order: direct retile", {f16(), Layout::amp_left(64, 2)}, {f16(), left()}, {{f16(), left()}}, {S::DirectRetile}},
      {"f16 to f32: cast in place, then re-layout",
       {f16(), rows()},
       {f32(), left()},
       {{f32(), rows()}, {f32(), left()}},
       {S::LocalKernel, S::StageLogicalThenTransform}},
      {"f32 to f16 in place", {f32(), left()}, {f16(), left()}, {{f16(), left()}}, {S::LocalKernel}},
      {"fp8 rescale: row-major twin, cast, re-layout",
       {f8(0), left()},
       {f8(2), left()},
       {{f8(0), rows()}, {f8(2), rows()}, {f8(2), left()}},
       {S::StageLogicalThenTransform, S::LocalKernel, S::StageLogicalThenTransform}},
      {"fp8 widening already row-major skips the first step",
       {f8(0), rows()},
       {f16(), left()},
       {{f16(), rows()}, {f16(), left()}},
       {S::LocalKernel, S::StageLogicalThenTransform}},
      {"narrowing: re-layout into the row-major twin, then one cast writing the target",
       {f16(), block()},
       {f8(0), left()},
       {{f16(), rows()}, {f8(0), left()}},
       {S::StageLogicalThenTransform, S::LocalKernel}},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto v = add_value(f.state, TensorType{kShape, c.from});
    const auto result = f.ensure(v, c.to);
    const auto got = chain(f.state, f.operations);
    EXPECT_EQ(got.formats, c.formats) << c.name << ": " << zur_common::debug_string(got.formats);
    EXPECT_EQ(got.strategies, c.strategies) << c.name;
    EXPECT_EQ(f.state.value(result).tensor_type.format, c.to) << c.name;
    // Each step reads the previous one and is priced.
    MidValueId current = v;
    for (const auto& operation : f.operations) {
      EXPECT_EQ(operation.inputs, std::vector<MidValueId>{current}) << c.name;
      EXPECT_EQ(operation.source, kSource) << c.name;
      // A cast works on data already on its tile, so it carries no exchange cycles; a re-layout is
      // priced at 1000 with 100 for exchange, and a cast at 50.
      EXPECT_EQ(operation.estimated_cycles, plan_of(operation).strategy == S::LocalKernel ? 50u : 1000u) << c.name;
      EXPECT_EQ(operation.estimated_exchange_cycles, plan_of(operation).strategy == S::LocalKernel ? 0u : 100u);
      EXPECT_EQ(plan_of(operation).input.format, f.state.value(current).tensor_type.format) << c.name;
      EXPECT_EQ(plan_of(operation).input.alignment, 8u);
      current = operation.results[0];
    }
  }
}

// The cast kernel cannot narrow AMP-left shards into AMP-left shards of the
// same width: the row-major twin is taken whatever it costs when the kernel
// accepts it, and otherwise only when it is strictly cheaper.
TEST(EnsureFormat, NarrowingIntoAmpLeftReadsTheRowMajorTwinTheCastKernelAccepts) {
  struct Case {
    const char* name;
    graph::TensorShape shape;
    Layout target;
    Layout twin;
    // Price of a re-layout into a row-major layout. Other targets cost 1000, so values below, at
    // and above 1000 make the twin cheaper, tied or dearer.
    std::uint64_t row_major_cost;
    bool reads_twin;
  };
  // 48 columns padded to a multiple of 16 stay 48, which is not whole panels, so here the choice
  // rests on price: 900 against 1000 picks the twin, while 1000 against 1000 does not.
  const Layout half_panels = Layout::amp_left(16, 1);
  const std::vector<Case> cases{
      {"whole panels, twin cheaper", kShape, left(), rows(), 900, true},
      {"whole panels, twin as costly", kShape, left(), rows(), 1000, true},
      {"whole panels, twin dearer", kShape, left(), rows(), 1100, true},
      {"target of half panels, twin cheaper", {64, 48}, half_panels, with_order(half_panels, row_major()), 900, true},
      {"target of half panels, twin as costly", {64, 48}, half_panels, with_order(half_panels, row_major()), 1000,
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.model.relayout = [&](const Layout&, const Layout& to) {
      return RearrangementCost{to.order == row_major() ? c.row_major_cost : 1000, 0};
    };
    const auto v = add_value(f.state, TensorType{c.shape, {f16(), block()}});
    f.ensure(v, {f8(0), c.target});
    // The twin must be a possible source for the cast in every case. Without this check the tied
    // case could pass merely because the twin was not on offer.
    ASSERT_TRUE((TensorType{c.shape, {f16(), c.twin}}).fp8_producer_layout(TensorFormat{f8(0), c.target}).has_value())
        << c.name;
    const auto got = chain(f.state, f.operations);
    ASSERT_EQ(got.formats.size(), 2u) << c.name;
    EXPECT_EQ(got.formats[0], (TensorFormat{f16(), c.reads_twin ? c.twin : c.target})) << c.name;
    EXPECT_EQ(got.formats[1], (TensorFormat{f8(0), c.target})) << c.name;
  }
}

// A value in both sets has its own format rewritten, so no operation is needed. The request also
// takes it out of `automatic_inputs`, which fixes the format for later consumers: the block-major
// request has to convert from AMP-left.
TEST(EnsureFormat, AutomaticParameterIsRetargetedOnce) {
  Fixture f;
  const auto v = add_value(f.state, TensorType{kShape, {f16(), rows()}});
  f.state.parameters.insert(v);
  f.state.automatic_inputs.insert(v);
  EXPECT_EQ(f.ensure(v, {f16(), left()}), v);
  EXPECT_TRUE(f.operations.empty());
  EXPECT_EQ(f.state.value(v).tensor_type.format, (TensorFormat{f16(), left()}));
  EXPECT_FALSE(f.state.automatic_inputs.contains(v));
  // A second consumer gets a conversion, and the converted value is a parameter too.
  const auto converted = f.ensure(v, {f16(), block()});
  EXPECT_NE(converted, v);
  EXPECT_EQ(f.operations.size(), 1u);
  EXPECT_TRUE(f.state.parameters.contains(converted));
}

// Retargeting changes the layout but keeps the precision. The f32 row-major parameter becomes f32
// AMP-left, which leaves one cast to f16 and no re-layout.
TEST(EnsureFormat, AutomaticParameterOfAnotherPrecisionIsRetargetedThenCastInPlace) {
  Fixture f;
  const auto v = add_value(f.state, TensorType{kShape, {f32(), rows()}});
  f.state.parameters.insert(v);
  f.state.automatic_inputs.insert(v);
  const auto result = f.ensure(v, {f16(), left()});
  ASSERT_EQ(f.operations.size(), 1u);
  EXPECT_EQ(plan_of(f.operations[0]).strategy, ConversionStrategy::LocalKernel);
  EXPECT_EQ(f.state.value(v).tensor_type.format, (TensorFormat{f32(), left()}));
  EXPECT_EQ(f.state.value(result).tensor_type.format, (TensorFormat{f16(), left()}));
}

// Operation count by request: the two f32 requests share 1, the two block-major re-layouts add one
// each for 3, and the last request reuses the cast and adds a re-layout for 4.
TEST(EnsureFormat, CastsAreReusedButReLayoutsAreNot) {
  Fixture f;
  const auto v = add_value(f.state, TensorType{kShape, {f16(), left()}});
  const auto first = f.ensure(v, {f32(), left()});
  const auto second = f.ensure(v, {f32(), left()});
  EXPECT_EQ(first, second);
  EXPECT_EQ(f.operations.size(), 1u);
  f.ensure(v, {f16(), block()});
  f.ensure(v, {f16(), block()});
  EXPECT_EQ(f.operations.size(), 3u);
  // A reused cast feeds the following re-layout of a later request.
  f.ensure(v, {f32(), block()});
  ASSERT_EQ(f.operations.size(), 4u);
  EXPECT_EQ(f.operations[3].inputs, std::vector<MidValueId>{first});
}

// Going from f16 rows to f32 left takes a cast and then a re-layout. The requested materialization
// lands on the output of the re-layout alone; the cast still writes a complete value, which the
// re-layout reads as such.
TEST(EnsureFormat, DispatchSlicesOnlyOnSamePrecisionSteps) {
  Fixture f;
  const auto v = add_value(f.state, TensorType{kShape, {f16(), rows()}});
  f.ensure(v, {f32(), left()}, false, OperandMaterialization::DispatchSlices);
  ASSERT_EQ(f.operations.size(), 2u);
  EXPECT_EQ(plan_of(f.operations[0]).output.materialization, OperandMaterialization::Complete);
  EXPECT_EQ(plan_of(f.operations[1]).output.materialization, OperandMaterialization::DispatchSlices);
  for (const auto& operation : f.operations) {
    EXPECT_EQ(plan_of(operation).input.materialization, OperandMaterialization::Complete);
  }
}

TEST(EnsureFormat, EarlyNarrowingCastsIntoTheEarlyFormatFirst) {
  Fixture f;
  const TensorFormat target{f8(1), with_order(block(), amp(AmpOrder::TransposedLeft))};
  const auto v = add_value(f.state, TensorType{kShape, {f16(), block()}});
  // Computed from the same source and target as the request, so the test checks that the chain
  // uses this answer; the next test pins down the format itself.
  const auto early = mid::lowering::early_cast_format(f.state.value(v).tensor_type, target);
  ASSERT_TRUE(early.has_value());
  f.ensure(v, target, true);
  const auto got = chain(f.state, f.operations);
  EXPECT_EQ(got.formats, (std::vector<TensorFormat>{*early, target}));
  EXPECT_EQ(got.strategies[0], ConversionStrategy::LocalKernel);
}

// Among these cases an early format is expected just for f16 into fp8 with the transposed-left
// order, where it takes the target's precision and keeps the source's block-major order. An f32
// source, an f16 target and a plain left order each give none.
TEST(EarlyCastFormat, FollowsThePanelOrientation) {
  const TensorType f16_block{kShape, {f16(), block()}};
  EXPECT_FALSE(mid::lowering::early_cast_format(TensorType{kShape, {f32(), block()}},
                                                TensorFormat{f8(0), with_order(block(), amp(AmpOrder::TransposedLeft))}));
  EXPECT_FALSE(mid::lowering::early_cast_format(f16_block, TensorFormat{f16(), block()}));
  const auto row_oriented =
      mid::lowering::early_cast_format(f16_block, TensorFormat{f8(3), with_order(block(), amp(AmpOrder::TransposedLeft))});
  ASSERT_TRUE(row_oriented.has_value());
  EXPECT_EQ(row_oriented->precision, f8(3));
  EXPECT_EQ(row_oriented->layout.order, block().order);
  EXPECT_FALSE(mid::lowering::early_cast_format(f16_block, TensorFormat{f8(0), with_order(block(), amp(AmpOrder::Left))}));
}

}  // namespace

}  // namespace lowering_ensure_format_test
