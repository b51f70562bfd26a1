/*
 * Builds small graphs around a repeat, plans them with the baseline builder and checks the
 * MidRepeat that results. Most tests pass a graph, its config and a table cost model to plan, then
 * read the emitted operations together with the builder's tables, because storage groups, formats
 * and multiplicities are kept there and not in the operations. Operations name values by id, so an
 * id has meaning only next to the builder that assigned it. The last test calls the full lowering
 * with the Zur21 cost model instead, and looks only at costs and memory.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "baseline_test_support.hpp"
#include "zur-codegen/graph/region_builder.hpp"
#include "zur-codegen/mid/baseline/canonical.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-common/debug.hpp"

namespace baseline_repeat_test {

namespace {

using namespace baseline_test;
using mid::MidRepeat;
using mid::baseline::Builder;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The shape 64x64 and the count 64 are written out here, so this format fits only inputs of that
// shape in a PipelineConfig of 64.
TensorFormat canonical_f16() {
  return TensorFormat{f16(), mid::baseline::canonical(std::vector<std::uint32_t>{64, 64}, f16(), 64, false)};
}

// A repeat carrying the parameter "p" through `count` GELUs, optionally
// iterating over a sequence of three host inputs it reads alongside.
struct RepeatGraph {
  graph::ComputeGraph graph;
  mid::PipelineConfig config{64};
  graph::ValueId p;
  std::vector<graph::ValueId> entries;

  // The sequence has three entries and is consumed one per iteration, so both callers that ask for
  // it pass a count of 3. Without it the count is free, as in the tests that use 4 and 5.
  RepeatGraph(std::uint32_t count, bool with_sequence) {
    p = *graph.parameter("p", graph::TensorShape{64, 64});
    config = std::move(config).with_input(p, canonical_f16());
    std::vector<graph::ValueSequenceId> iterated;
    if (with_sequence) {
      for (const char* name : {"s0", "s1", "s2"}) {
        entries.push_back(*graph.host_input(name, graph::TensorShape{64, 64}));
        config = std::move(config).with_input(entries.back(), canonical_f16());
      }
      iterated.push_back(*graph.value_sequence("s", entries));
    }
    const auto results = graph.repeat(
        count, {p}, {}, iterated,
        [&](graph::RegionBuilder& body,
            const graph::RepeatArguments& args) -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
          // One iteration yields gelu(carried + entry) with a sequence and gelu(carried) without.
          // The single yielded value becomes carried[0] of the next iteration, which is why it
          // keeps the 64x64 shape. A failed step is returned as a GraphError, so it surfaces in
          // the result of graph.repeat.
          auto carried = args.carried[0];
          if (!args.iterated.empty()) {
            auto sum = body.inferred_result(graph::OperationKind{graph::Add{}}, {carried, args.iterated[0]});
            if (!sum) return std::unexpected(sum.error());
            carried = *sum;
          }
          auto y = body.gelu(carried);
          if (!y) return std::unexpected(y.error());
          return std::vector<graph::ValueId>{*y};
        });
    EXPECT_TRUE(results.has_value());
    (void)graph.set_outputs(*results);
  }
};

// Keeps the builder beside the operations it produced, since tests resolve the ids in operations
// through the builder's state, value_map and multiplicities.
struct Planned {
  std::unique_ptr<Builder<TableModel>> builder;
  std::vector<MidOperation> operations;
};

// Runs only the planning of the top-level region, without the rest of lowering. If that fails, the
// error message is reported and operations stays empty.
Planned plan(const graph::ComputeGraph& graph, const mid::PipelineConfig& config, const TableModel& model) {
  Planned planned;
  planned.builder.reset(new Builder<TableModel>{.state = {},
                                                .recipe = {},
                                                .graph = graph,
                                                .config = config,
                                                .cost_model = model,
                                                .value_map = {},
                                                .alternatives = {},
                                                .multiplicities = {},
                                                .recipe_guided = false});
  auto& b = *planned.builder;
  // Must come before region: it enters the graph inputs in state and value_map, where planning the
  // operations finds them.
  EXPECT_TRUE(mid::baseline::create_inputs(graph, config, b.state, b.value_map).has_value());
  auto operations = b.region(graph.operations, graph.outputs, graph.shapes);
  EXPECT_TRUE(operations.has_value()) << (operations ? "" : operations.error().message());
  if (operations) planned.operations = std::move(*operations);
  return planned;
}

// Finds the first top-level repeat. The reference points into planned.operations, so planned has
// to outlive it.
const mid::MidOperation& repeat_operation(const Planned& planned) {
  const auto found = std::find_if(planned.operations.begin(), planned.operations.end(), [](const MidOperation& op) {
    return std::holds_alternative<MidRepeat>(op.kind.value);
  });
  EXPECT_NE(found, planned.operations.end());
  return *found;
}

TEST(RepeatPlanning, CarriedParameterIsCopiedBeforeTheLoop) {
  const RepeatGraph g(4, false);
  const TableModel model;
  const auto planned = plan(g.graph, g.config, model);
  const auto& state = planned.builder->state;
  // The parameter is the only input of this graph, hence id 0.
  const MidValueId parameter{0};
  const auto before = state.value(parameter).tensor_type;

  const auto& copy = planned.operations.at(0);
  const auto* primitive = std::get_if<mid::primitive::Primitive>(&copy.kind.value);
  ASSERT_NE(primitive, nullptr);
  EXPECT_TRUE(std::holds_alternative<mid::primitive::Primitive::Copy>(primitive->value));
  EXPECT_EQ(copy.inputs, std::vector<MidValueId>{parameter});
  EXPECT_EQ(copy.estimated_cycles, 0u);
  // The copy starts a storage group of its own, and the repeat's result is in that same group. The
  // loop therefore updates the copy in place, while the parameter's storage keeps its contents
  // across the iterations.
  const MidValueId copied = copy.results.at(0);
  EXPECT_EQ(state.value(copied).storage_group, copied);
  EXPECT_FALSE(state.parameters.contains(copied));

  const auto& repeat = repeat_operation(planned);
  EXPECT_EQ(repeat.inputs, std::vector<MidValueId>{copied});
  ASSERT_EQ(repeat.results.size(), 1u);
  EXPECT_EQ(state.value(repeat.results[0]).storage_group, copied);
  EXPECT_EQ(state.value(repeat.results[0]).origin, g.graph.outputs[0]);
  EXPECT_EQ(state.value(parameter).tensor_type, before);
  EXPECT_EQ(planned.builder->value_map.at(g.graph.outputs[0]), repeat.results[0]);
  EXPECT_TRUE(planned.builder->multiplicities.empty());
  const auto& body = std::get<MidRepeat>(repeat.kind.value);
  EXPECT_EQ(body.count, 4u);
  EXPECT_EQ(body.carried_inputs, 1u);
  EXPECT_TRUE(body.iterated_inputs.empty());
  EXPECT_EQ(body.body.yields.size(), 1u);
}

TEST(RepeatPlanning, IteratedSequenceSharesStorageAndCountsPerIteration) {
  const RepeatGraph g(3, true);
  const TableModel model;
  const auto planned = plan(g.graph, g.config, model);
  const auto& b = *planned.builder;
  const auto& repeat = std::get<MidRepeat>(repeat_operation(planned).kind.value);
  ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
  ASSERT_EQ(repeat.iterated_inputs[0].size(), 3u);
  std::set<MidValueId> groups;
  // The three entries are separate graph values, but planning must put them into one storage
  // group, so the set collapses to a single element.
  for (const auto entry : g.entries) groups.insert(b.state.value(b.value_map.at(entry)).storage_group);
  EXPECT_EQ(groups.size(), 1u);
  ASSERT_EQ(repeat.body.arguments.size(), 2u);
  // Body arguments list the carried value first and the iterated one after it. Argument 1 stands
  // for a different entry in each of the 3 iterations, so it counts three times; the carried
  // argument has no record.
  EXPECT_EQ(b.multiplicities, (std::map<MidValueId, std::uint32_t>{{repeat.body.arguments[1], 3}}));
}

TEST(RepeatPlanning, CyclesAreTheBodyTimesTheCountSaturating) {
  // The small cost checks the plain product. The large one checks the clamp: kMax / 2 is 2^63 - 1,
  // which still fits when doubled but not when multiplied by 5, so wrapping arithmetic would give
  // a small, wrong total.
  for (const std::uint64_t operator_cycles : {std::uint64_t{10}, kMax / 2}) {
    const RepeatGraph g(5, false);
    TableModel model;
    model.implement = [=](const auto&, auto, const auto&) {
      auto program = std::make_shared<mid::MidProgram>();
      program->estimated_cycles = operator_cycles;
      program->estimated_exchange_cycles = 1;
      return program;
    };
    const auto planned = plan(g.graph, g.config, model);
    const auto& operation = repeat_operation(planned);
    const auto& body = std::get<MidRepeat>(operation.kind.value).body;
    std::uint64_t cycles = 0;
    // Sums the body again from its operations instead of assuming a single GELU, so the check
    // holds even if planning adds conversions to the body.
    for (const auto& op : body.operations) cycles = zur_common::saturating_add(cycles, op.estimated_cycles);
    EXPECT_EQ(body.estimated_cycles, cycles);
    EXPECT_EQ(operation.estimated_cycles, zur_common::saturating_mul<std::uint64_t>(cycles, 5)) << operator_cycles;
    if (operator_cycles == kMax / 2) {
      EXPECT_EQ(operation.estimated_cycles, kMax);
    }
  }
}

TEST(RepeatPlanning, InvariantAutomaticParameterFollowsItsRetargetedArgument) {
  graph::ComputeGraph graph;
  // Inputs are numbered in the order they are declared: x becomes id 0 and w id 1. The checks on
  // MidValueId{1} below depend on this order.
  const auto x = *graph.host_input("x", graph::TensorShape{64, 64});
  const auto w = *graph.parameter("w", graph::TensorShape{64, 64});
  const auto results = graph.repeat(
      2, {x}, {w}, {},
      [&](graph::RegionBuilder& body,
          const graph::RepeatArguments& args) -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
        auto sum = body.inferred_result(graph::OperationKind{graph::Add{}}, {args.carried[0], args.invariant[0]});
        if (!sum) return std::unexpected(sum.error());
        return std::vector<graph::ValueId>{*sum};
      });
  ASSERT_TRUE(results.has_value());
  (void)graph.set_outputs(*results);
  // x gets a complete format, whereas w gets only an element type and leaves its layout to
  // planning. Once a layout has been chosen, w must no longer be listed in automatic_inputs.
  const auto config = mid::PipelineConfig(64).with_input(x, canonical_f16()).with_automatic_input(w, f16());
  const TableModel model;
  const auto planned = plan(graph, config, model);
  const auto& b = *planned.builder;
  const auto& operation = repeat_operation(planned);
  const auto& repeat = std::get<MidRepeat>(operation.kind.value);
  ASSERT_EQ(operation.inputs.size(), 2u);
  EXPECT_FALSE(b.state.automatic_inputs.contains(MidValueId{1}));
  // The outer parameter was retargeted itself: the repeat reads it without a conversion.
  EXPECT_EQ(operation.inputs[1], MidValueId{1});
  // Both sides of the loop boundary must agree on the format: operand 1 outside and argument 1
  // inside are the same tensor, with no conversion between them.
  EXPECT_EQ(b.state.value(operation.inputs[1]).tensor_type.format,
            b.state.value(repeat.body.arguments[1]).tensor_type.format);
}

TEST(RepeatPlanning, LowersEndToEnd) {
  const RepeatGraph g(3, true);
  // Uses the default recipe, so no choice is prescribed. The body's own peak memory is checked
  // because it is stored on the nested region, apart from the figures of the whole program.
  const auto lowered = mid::baseline::lower(g.graph, g.config, estimate::cycles::Zur21CostModel{}, {});
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  EXPECT_GT(lowered->program.estimated_cycles, 0u);
  const auto repeat = std::find_if(lowered->program.operations.begin(), lowered->program.operations.end(),
                                   [](const MidOperation& op) { return std::holds_alternative<MidRepeat>(op.kind.value); });
  ASSERT_NE(repeat, lowered->program.operations.end());
  EXPECT_GT(std::get<MidRepeat>(repeat->kind.value).body.peak_memory.total, 0u);
}

}  // namespace

}  // namespace baseline_repeat_test
