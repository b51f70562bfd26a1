/*
 * Follows a chosen operator plan into the mid-level program: input conversions, the operator
 * itself, its result value, its cost and any deferral. A Fixture carries the lowering state, the
 * operation list and the map from graph values to mid-level values, so one apply() call finds the
 * results of the one before it. An operator that defers its output first costs nothing; a later
 * consumer may claim the deferral, and a final pass gives unclaimed ones their cost back. The last
 * test stands apart and checks the order in which a repeat reads its values.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

#include "baseline_test_support.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/lowering/apply_selected_plan.hpp"
#include "zur-codegen/mid/lowering/deferred_costs.hpp"
#include "zur-codegen/mid/lowering/operation_graph_inputs.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"

namespace lowering_apply_selected_plan_test {

namespace {

using namespace baseline_test;
using mid::OperatorOperation;
using mid::lowering::LoweringState;
using mid::op::OperandMaterialization;
using mid::op::OperandRequirement;
using mid::op::OperatorPlan;

// Marks a plan that has no implementation, so that it compares as more expensive than any other.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const graph::TensorShape kShape{64, 64};

Layout left() { return Layout::amp_left(64, 1); }
// Differs from left() in the element order alone, so going from one to the other needs a re-layout
// but no cast.
Layout rows() { return with_order(left(), row_major()); }

// Completeness is the default; tests that want the operand handled slice by slice have to ask for
// DispatchSlices.
OperandRequirement requirement(TensorFormat format,
                               OperandMaterialization materialization = OperandMaterialization::Complete) {
  return OperandRequirement{.format = std::move(format),
                            .alignment = 8,
                            .access_tail_bytes = 0,
                            .local_staging = mid::op::LocalOperandStaging::Direct,
                            .materialization = materialization};
}

// A one-input plan; `deferred` makes its result the input seen through a view.
OperatorPlan unary_plan(OperandRequirement input, TensorFormat output, bool deferred = false,
                        std::size_t source_input = 0) {
  // The operator and its dispatch are the same for all plans built here, so differences between
  // tests come from the formats, the materialization and the deferral.
  OperatorPlan plan{.op = mid::op::MidOperator{mid::op::MidOperator::Gelu{}},
                    .dispatch = mid::op::OperatorDispatch{mid::op::OperatorDispatch::View{}},
                    .requirements = {},
                    .deferred_output = std::nullopt};
  plan.requirements.inputs = {std::move(input)};
  plan.requirements.output = requirement(std::move(output));
  if (deferred) {
    // source_input is an index into the plan's inputs and is passed on unchecked, which lets a
    // test give one out of range. Both unfused costs start at 0 and are filled in when the plan is
    // applied.
    plan.deferred_output = mid::op::DeferredOutputPlan{
        .source_input = source_input, .transform = graph::view::AxisFactorView{0, 1, 2, false},
        .unfused_cycles = 0, .unfused_exchange_cycles = 0};
  }
  return plan;
}

graph::Operation graph_operation(std::uint32_t id, graph::OperationKind kind, std::uint32_t input, std::uint32_t result) {
  return graph::Operation{.id = graph::OperationId{id},
                          .inputs = {graph::ValueId{input}},
                          .results = {graph::ValueId{result}},
                          .kind = std::move(kind)};
}
graph::OperationKind gelu() { return graph::OperationKind{graph::Gelu{}}; }

// Calls build on each other: input() must register a graph value before apply() can look it up,
// and each apply() maps its own result for the next one. Replacing the model's behaviour has to
// happen before apply(), since costs are computed there.
struct Fixture {
  LoweringState state;
  std::vector<MidOperation> operations;
  std::map<graph::ValueId, MidValueId> value_map;
  TableModel model;

  // Adds the value to the state and points the graph value at it. Registering the same graph value
  // again replaces the mapping.
  MidValueId input(TensorFormat format, std::uint32_t graph_value = 0) {
    const auto id = add_value(state, TensorType{kShape, std::move(format)}, graph_value);
    value_map.insert_or_assign(graph::ValueId{graph_value}, id);
    return id;
  }
  // The two braced lists hold one entry per operation input, so this helper suits operations with
  // one input. single_use tells whether this operation is the sole user of that input, which a
  // deferral depends on.
  void apply(const graph::Operation& operation, OperatorPlan plan, bool single_use = true) {
    mid::lowering::apply_selected_plan(operation, kShape, std::move(plan), {false}, {single_use}, model, value_map,
                                       state, operations);
  }
  // Throws if the index is out of range or if the operation there is not an operator, for example
  // a conversion inserted before it.
  const OperatorOperation& operator_at(std::size_t i) const {
    return std::get<OperatorOperation>(operations.at(i).kind.value);
  }
};

// The input already has the required format, so a single operation is appended and no conversion
// comes before it.
TEST(ApplySelectedPlan, AppendsTheOperatorAndMapsItsResult) {
  Fixture f;
  const auto x = f.input({f16(), left()});
  const auto plan = unary_plan(requirement({f16(), left()}), {f32(), left()});
  f.apply(graph_operation(3, gelu(), 0, 1), plan);
  ASSERT_EQ(f.operations.size(), 1u);
  const auto& op = f.operations[0];
  EXPECT_EQ(op.source, graph::OperationId{3});
  EXPECT_EQ(op.inputs, std::vector<MidValueId>{x});
  ASSERT_EQ(op.results.size(), 1u);
  EXPECT_EQ(f.value_map.at(graph::ValueId{1}), op.results[0]);
  const auto& result = f.state.value(op.results[0]);
  EXPECT_EQ(result.tensor_type, (TensorType{kShape, {f32(), left()}}));
  EXPECT_EQ(result.origin, graph::ValueId{1});
  // The result starts a storage group of its own and does not join that of its input.
  EXPECT_EQ(result.storage_group, result.id);
  // These are the model's plain operator costs, 10 cycles and 1 for exchange, and the later tests
  // build on them.
  EXPECT_EQ(op.estimated_cycles, 10u);
  EXPECT_EQ(op.estimated_exchange_cycles, 1u);
  EXPECT_EQ(f.operator_at(0).plan, plan);
  EXPECT_NE(f.operator_at(0).implementation, nullptr);
  // There is one entry per input even when nothing is deferred, so positions match those of the
  // inputs.
  EXPECT_EQ(f.operator_at(0).deferred_inputs, (std::vector<std::optional<mid::op::DeferredInputPlan>>{std::nullopt}));
}

// When an operand is needed as dispatch slices, its re-layout still appears as an operation but
// costs nothing there, and the operator bears the cost. With 10 and 1 for the operator alone, the
// totals 1010 and 101 mean that the re-layout adds 1000 and 100.
TEST(ApplySelectedPlan, DispatchSliceReLayoutIsCostedOnTheOperator) {
  static std::ostringstream sink;  // outlives the test: the writer stays installed
  // The stream is static, so text from an earlier run of this test has to be cleared before the
  // output is parsed.
  sink.str("");
  zur_common::log::install({*zur_common::log::Filter::parse("zur_codegen::mid::lowering=trace"),
                            zur_common::log::Format::Json},
                           &sink);
  Fixture f;
  f.input({f16(), rows()});
  f.apply(graph_operation(4, gelu(), 0, 1),
          unary_plan(requirement({f16(), left()}, OperandMaterialization::DispatchSlices), {f16(), left()}));
  // Logging is reset before the first assertion, because a failed ASSERT leaves the test at once
  // and would otherwise keep the capture active for other tests.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);

  ASSERT_EQ(f.operations.size(), 2u);
  EXPECT_EQ(f.operations[0].estimated_cycles, 0u);
  EXPECT_EQ(f.operations[0].estimated_exchange_cycles, 0u);
  EXPECT_EQ(f.operations[1].estimated_cycles, 1010u);
  EXPECT_EQ(f.operations[1].estimated_exchange_cycles, 101u);

  const auto event = zur_common::testing::JsonValue::parse(sink.str());
  EXPECT_EQ(event["level"], "TRACE");
  EXPECT_EQ(event["target"], "zur_codegen::mid::lowering");
  EXPECT_EQ(event["fields"]["message"], "costed operator plan");
  EXPECT_EQ(event["fields"]["source"], "OperationId(4)");
  // The event reports the total including the re-layout, not the operator's own 10 cycles, and
  // writes it as a string.
  EXPECT_EQ(event["fields"]["cycles"], "1010");
  EXPECT_EQ(event["fields"]["dispatch"], "View");
  // The layout reported is the one the plan requires, left(), although the incoming value was
  // stored in rows().
  EXPECT_EQ(event["fields"]["input_layouts"],
            zur_common::debug_string(std::vector<TensorFormat>{{f16(), left()}}));
  EXPECT_EQ(event["fields"]["output_layout"], zur_common::debug_string(TensorFormat{f16(), left()}));
}

// A missing implementation is not an error; the plan is still applied with the maximum cost. If
// the output is deferred, the operation itself shows 0 and the maximum is kept as the unfused
// cost, so it returns should nobody claim the deferral.
TEST(ApplySelectedPlan, PlanWithoutImplementationCostsTheMaximum) {
  for (const bool deferred : {false, true}) {
    Fixture f;
    f.model.implement = [](const auto&, auto, const auto&) { return nullptr; };
    f.input({f16(), left()});
    f.apply(graph_operation(0, gelu(), 0, 1), unary_plan(requirement({f16(), left()}), {f16(), left()}, deferred));
    ASSERT_EQ(f.operations.size(), 1u);
    EXPECT_EQ(f.operations[0].estimated_cycles, deferred ? 0u : kMax) << deferred;
    EXPECT_EQ(f.operator_at(0).implementation, nullptr);
    if (deferred) {
      EXPECT_EQ(f.operator_at(0).plan.deferred_output->unfused_cycles, kMax);
      EXPECT_EQ(f.operator_at(0).plan.deferred_output->unfused_exchange_cycles, 0u);
    }
  }
}

// A consumer may take over a producer's deferred view only if it reads dispatch slices, is the
// sole user and has no cast in between. The producer must also defer and name an input that
// exists.
TEST(ApplySelectedPlan, DeferredOutputsAreClaimedOnlyByQualifyingOperands) {
  struct Case {
    const char* name;
    bool producer_defers;
    std::size_t source_input;
    TensorFormat consumer_format;
    OperandMaterialization materialization;
    bool single_use;
    bool claimed;
  };
  const auto slices = OperandMaterialization::DispatchSlices;
  const auto complete = OperandMaterialization::Complete;
  // Each refused case departs from the first one in a single condition. The second case shows that
  // a re-layout by dispatch slices does not get in the way, while the cast from F16 to F32 does.
  const std::vector<Case> cases{
      {"unconverted, slices, single use", true, 0, {f16(), left()}, slices, true, true},
      {"through one dispatch-slice conversion", true, 0, {f16(), rows()}, slices, true, true},
      {"complete operand", true, 0, {f16(), left()}, complete, true, false},
      {"used twice", true, 0, {f16(), left()}, slices, false, false},
      {"through a cast", true, 0, {f32(), left()}, slices, true, false},
      {"producer without deferral", false, 0, {f16(), left()}, slices, true, false},
      {"source input out of range", true, 1, {f16(), left()}, slices, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto x = f.input({f16(), left()});
    f.apply(graph_operation(0, gelu(), 0, 1),
            unary_plan(requirement({f16(), left()}), {f16(), left()}, c.producer_defers, c.source_input));
    // Read before the second call, as the claim must name this value as its producer, not a
    // converted copy of it.
    const MidValueId produced = f.value_map.at(graph::ValueId{1});
    f.apply(graph_operation(1, gelu(), 1, 2),
            unary_plan(requirement(c.consumer_format, c.materialization), {f16(), left()}), c.single_use);
    // The consumer is taken from the end of the list because a conversion may have been inserted
    // ahead of it.
    const auto& consumer = std::get<OperatorOperation>(f.operations.back().kind.value);
    ASSERT_EQ(consumer.deferred_inputs.size(), 1u) << c.name;
    EXPECT_EQ(consumer.deferred_inputs[0].has_value(), c.claimed) << c.name;
    if (c.claimed) {
      EXPECT_EQ(consumer.deferred_inputs[0]->producer, produced) << c.name;
      // The claim leads past the producer to the value that the view reads, so the consumer can
      // fetch x directly.
      EXPECT_EQ(consumer.deferred_inputs[0]->source, x) << c.name;
      EXPECT_EQ(consumer.deferred_inputs[0]->transform, (graph::view::AxisFactorView{0, 1, 2, false})) << c.name;
    }
    // A claimed deferral keeps costing nothing; an unclaimed one gets its cost back.
    const auto before = f.operations;
    // The return value tells whether any cost was restored. That is false both for a claimed
    // deferral and for a producer that never deferred.
    EXPECT_EQ(mid::lowering::restore_unclaimed_deferred_costs(f.operations), c.producer_defers && !c.claimed) << c.name;
    if (c.producer_defers && !c.claimed) {
      EXPECT_EQ(f.operations[0].estimated_cycles, 10u) << c.name;
      EXPECT_EQ(f.operations[0].estimated_exchange_cycles, 1u) << c.name;
      // Dropping the deferral along with restoring the cost keeps the two in step: an operator
      // either defers and costs 0, or has its full cost and no deferred output.
      EXPECT_FALSE(f.operator_at(0).plan.deferred_output.has_value()) << c.name;
    } else {
      EXPECT_EQ(zur_common::debug_string(f.operations), zur_common::debug_string(before)) << c.name;
    }
  }
}

// The plan is the same in both rounds and just the graph operation differs, so it is the graph's
// kind that decides whether the result counts as a parameter. The input has to be marked before
// apply() for this to carry over.
TEST(ApplySelectedPlan, ViewsOfParametersAreParameters) {
  for (const bool view : {true, false}) {
    Fixture f;
    const auto x = f.input({f16(), left()});
    f.state.parameters.insert(x);
    const auto kind = view ? graph::OperationKind{graph::view::AxisFactorView{0, 1, 2, false}}
                           : graph::OperationKind{graph::Add{}};
    f.apply(graph_operation(0, kind, 0, 1), unary_plan(requirement({f16(), left()}), {f16(), left()}));
    EXPECT_EQ(f.state.parameters.contains(f.value_map.at(graph::ValueId{1})), view) << view;
  }
}

// The operation's direct inputs come first, followed by the values of each iterated sequence in
// full.
TEST(OperationGraphInputs, RepeatReadsItsSequencesAfterItsInputs) {
  graph::ComputeGraph graph;
  for (std::uint32_t s = 0; s < 2; ++s) {
    graph.sequences.push_back(graph::ValueSequence{
        .id = graph::ValueSequenceId{s},
        .name = "s",
        .values = {graph::ValueId{10 * s + 1}, graph::ValueId{10 * s + 2}, graph::ValueId{10 * s + 3}}});
  }
  graph::Repeat repeat;
  // Sequence 1 is listed before sequence 0 on purpose. The expected order 5, 11, 12, 13, 1, 2, 3
  // therefore follows the repeat's own list and not the order in which the graph stores its
  // sequences.
  repeat.iterated_inputs = {graph::ValueSequenceId{1}, graph::ValueSequenceId{0}};
  const graph::Operation operation{.id = graph::OperationId{0},
                                   .inputs = {graph::ValueId{5}},
                                   .results = {},
                                   .kind = graph::OperationKind{std::move(repeat)}};
  std::vector<std::uint32_t> read;
  for (const auto v : mid::lowering::operation_graph_inputs(operation, graph)) read.push_back(v.index);
  EXPECT_EQ(read, (std::vector<std::uint32_t>{5, 11, 12, 13, 1, 2, 3}));
}

}  // namespace

}  // namespace lowering_apply_selected_plan_test
