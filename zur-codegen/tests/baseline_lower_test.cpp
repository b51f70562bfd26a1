/*
 * Runs whole baseline lowerings, and two of their helpers on their own, on small graphs and checks
 * the resulting programs, recipes and errors. A lowering takes a graph, a configuration, a cost
 * model and a recipe, and returns either a Baseline, which holds the program, the effective recipe
 * and the alternatives of the operations, or a LoweringError. Two tests feed the recipe of one
 * run, whole or in part, into a second run to see how fixed plans are treated. Costs come from the
 * Zur21 cycle model, used directly or behind a memo.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/baseline/canonical.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-common/debug.hpp"

namespace baseline_lower_test {

namespace {

using namespace baseline_smoke;
using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zur21CostModel;
using mid::LoweringError;
using mid::baseline::Recipe;

TEST(LowerSmoke, BothGraphsLowerIntoResolvedPrograms) {
  for (const std::uint16_t tiles : {64, 1472}) {
    for (const auto& [name, workload] : {std::pair{"gemm", gemm_smoke(tiles)}, std::pair{"mlp", mlp_smoke(tiles)}}) {
      // The memo is built for one tile count, so each round of the loop needs its own.
      const MemoizedCostModel<Zur21CostModel> model(tiles);
      const auto lowered = mid::baseline::lower(workload.graph, workload.config, model, Recipe{});
      ASSERT_TRUE(lowered.has_value()) << name << " " << tiles << ": " << lowered.error().message();
      const auto& program = lowered->program;
      EXPECT_EQ(program.tile_count, tiles);
      EXPECT_GT(program.estimated_cycles, 0u) << name << " " << tiles;
      EXPECT_GT(program.peak_memory.total, 0u) << name << " " << tiles;
      EXPECT_EQ(program.outputs.size(), 1u);
      for (const auto& operation : program.operations) {
        // An OperatorOperation still stands for a plan that has not been expanded; the finished
        // program must hold only what the plans were resolved into.
        EXPECT_FALSE(std::holds_alternative<mid::OperatorOperation>(operation.kind.value)) << name << " resolved";
      }
      // Value ids are dense and equal to their position, so a value can be looked up by indexing
      // with its id.
      for (std::size_t i = 0; i < program.values.size(); ++i) EXPECT_EQ(program.values[i].id.index, i);
      // Every graph operation got a plan of its own choosing, with its alternatives.
      EXPECT_EQ(lowered->recipe.plans.size(), workload.graph.operations.size()) << name;
      EXPECT_EQ(lowered->alternatives.size(), workload.graph.operations.size()) << name;
      for (const auto& [operation, plan] : lowered->recipe.plans) {
        const auto& alternatives = lowered->alternatives.at(operation);
        // With an empty recipe the chosen plan comes from the candidates that were weighed, so it
        // has to be found among the recorded alternatives.
        EXPECT_NE(std::find(alternatives.begin(), alternatives.end(), plan), alternatives.end());
      }
      // The plain baseline is the same program.
      const auto plain = mid::lower_baseline(workload.graph, workload.config, model);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(zur_common::debug_string(*plain), zur_common::debug_string(program)) << name << " " << tiles;
    }
  }
}

TEST(LowerSmoke, ManyThreadsAgreeWithOne) {
  const auto workload = mlp_smoke(1472);
  const MemoizedCostModel<Zur21CostModel> shared(1472);
  // The reference comes from the bare model without a memo, so the comparison below covers two
  // things: that the memo does not alter the costs a lowering sees, and that sharing it between
  // threads does not either.
  const auto expected = mid::lower_baseline(workload.graph, workload.config, Zur21CostModel{});
  ASSERT_TRUE(expected.has_value());
  const std::string text = zur_common::debug_string(*expected);
  // Sized before the threads start: each one writes only its own element, so the vector never
  // reallocates under them and needs no lock.
  std::vector<std::string> results(8);
  {
    // The inner scope matters: std::jthread joins in its destructor, so all the results are
    // written before the loop after the scope reads them.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      // The index is captured by value, since the loop variable moves on while the thread runs.
      threads.emplace_back([&, t] {
        const auto lowered = mid::lower_baseline(workload.graph, workload.config, shared);
        // A failed lowering stores its message, which then shows up as a mismatch with the
        // expected text instead of being lost inside the thread.
        results[t] = lowered ? zur_common::debug_string(*lowered) : lowered.error().message();
      });
    }
  }
  for (const auto& result : results) EXPECT_EQ(result, text);
}

// The configuration has two faults at once, no tiles and no input types. The expected error fixes
// the order of the checks: the tile count is looked at before the inputs.
TEST(Lower, EmptyTileGroupComesFirst) {
  auto workload = gemm_smoke(64);
  workload.config.tile_count = 0;
  workload.config.inputs.clear();  // would otherwise fail with MissingInputType
  const auto lowered = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, Recipe{});
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), LoweringError{LoweringError::EmptyTileGroup{}});
}

TEST(Lower, InputWithoutTypeIsReported) {
  auto workload = mlp_smoke(64);
  // Only one input loses its type, so the error must name value 1 and not merely report that some
  // type is absent.
  workload.config.inputs.erase(graph::ValueId{1});
  const auto lowered = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, Recipe{});
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), LoweringError{LoweringError::MissingInputType{graph::ValueId{1}}});
}

TEST(Lower, NeverChangesItsArguments) {
  const auto workload = mlp_smoke(64);
  // Leaves plans, boundaries and casts open, so the lowering has to fill in its own choices. They
  // belong in the returned recipe, while the one passed in must still equal its copy afterwards.
  const Recipe recipe{.plans = {}, .open_boundaries = {}, .early_casts = {}, .packing_rows = 32,
                      .parallel_reductions = 2, .disjoint_copy_sources = true};
  const std::string graph_text = zur_common::debug_string(workload.graph);
  const std::string config_text = zur_common::debug_string(workload.config);
  const Recipe recipe_copy = recipe;
  const auto lowered = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, recipe);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  EXPECT_EQ(zur_common::debug_string(workload.graph), graph_text);
  EXPECT_EQ(zur_common::debug_string(workload.config), config_text);
  EXPECT_EQ(recipe, recipe_copy);
  // The rewrite switches pass through to the effective recipe unchanged.
  EXPECT_EQ(lowered->recipe.packing_rows, recipe.packing_rows);
  EXPECT_EQ(lowered->recipe.parallel_reductions, 2u);
  EXPECT_TRUE(lowered->recipe.disjoint_copy_sources);
}

// Fixes one operation to the plan that an unguided run chose. The guided run must take that plan
// as it is and record no alternatives for it, so the map of alternatives ends up one entry shorter
// than the list of operations.
TEST(Lower, RecipePlansAreAppliedUnpricedAndKeepNoAlternatives) {
  const auto workload = mlp_smoke(64);
  const auto plain = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, Recipe{});
  ASSERT_TRUE(plain.has_value());
  Recipe recipe;
  recipe.plans.insert(*plain->recipe.plans.begin());
  const auto guided = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, recipe);
  ASSERT_TRUE(guided.has_value()) << guided.error().message();
  EXPECT_EQ(guided->recipe.plans.at(plain->recipe.plans.begin()->first), plain->recipe.plans.begin()->second);
  EXPECT_FALSE(guided->alternatives.contains(plain->recipe.plans.begin()->first));
  EXPECT_EQ(guided->alternatives.size(), workload.graph.operations.size() - 1);
}

TEST(Lower, IllegalRecipePlanIsRefused) {
  const auto workload = gemm_smoke(64);
  const auto plain = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, Recipe{});
  ASSERT_TRUE(plain.has_value());
  // Starts from a complete recipe that is known to lower, so the one operand removed below is the
  // only reason for the refusal.
  Recipe recipe = plain->recipe;
  auto& plan = recipe.plans.begin()->second;
  plan.requirements.inputs.pop_back();  // an operand short: no legal plan
  const auto lowered = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, recipe);
  ASSERT_FALSE(lowered.has_value());
  // A plan given by the recipe is still checked for legality. If it fails, the lowering reports
  // the operation and does not fall back to another candidate.
  EXPECT_EQ(lowered.error(), LoweringError{LoweringError::NoCandidate{recipe.plans.begin()->first}});
  EXPECT_EQ(lowered.error().message(), LoweringError{LoweringError::NoCandidate{graph::OperationId{0}}}.message());
}

// Calls create_inputs alone, without planning any operation, so the layouts seen here are the
// starting ones, before a consumer could change them. The host input gets the canonical layout by
// rows, the automatic parameter the element-block layout, and the third input keeps the format it
// was given.
TEST(Lower, AutomaticInputsGetCanonicalOrElementBlockLayouts) {
  graph::ComputeGraph graph;
  const auto host = *graph.host_input("host", graph::TensorShape{4096, 64});
  const auto weights = *graph.parameter("weights", graph::TensorShape{3, 5});
  const auto fixed = *graph.parameter("fixed", graph::TensorShape{64, 64});
  const auto f16 = mid::layout::Precision{mid::layout::Precision::F16{}};
  const auto f32 = mid::layout::Precision{mid::layout::Precision::F32{}};
  auto config = mid::PipelineConfig(1472)
                    .with_automatic_input(host, f32)
                    .with_automatic_input(weights, f16)
                    .with_input(fixed, f16_format(mid::layout::Layout::block_major_matrix(64, 1)));
  // A value in both maps takes its explicit format.
  config.automatic_inputs.insert({fixed, f32});
  // Both objects start empty and are filled by create_inputs: the state receives the values and
  // their roles, the map leads from graph values to those values.
  mid::lowering::LoweringState state;
  mid::baseline::ValueMap value_map;
  const auto inputs = mid::baseline::create_inputs(graph, config, state, value_map);
  ASSERT_TRUE(inputs.has_value());
  ASSERT_EQ(inputs->size(), 3u);
  EXPECT_EQ((*inputs)[1].name, "weights");
  EXPECT_EQ((*inputs)[1].kind, graph::GraphInputKind::Parameter);
  EXPECT_EQ(state.values[0].tensor_type.format,
            (mid::layout::TensorFormat{f32, mid::baseline::canonical(std::vector<std::uint32_t>{4096, 64}, f32, 1472, false)}));
  EXPECT_EQ(state.values[1].tensor_type.format,
            (mid::layout::TensorFormat{f16, mid::baseline::element_block_layout(15, f16, 1472)}));
  // The {3, 5} shape has 15 elements, an odd number, so the block size drops to one.
  EXPECT_EQ(state.values[1].tensor_type.format.layout.tiling.axes[0].block_size, 1u);
  EXPECT_EQ(state.values[2].tensor_type.format, config.inputs.at(fixed));
  // Only the automatic parameter is listed. The host input is automatic too but is no parameter,
  // and the third value has an explicit format that wins over its automatic entry.
  EXPECT_EQ(state.automatic_inputs, (std::set<mid::MidValueId>{mid::MidValueId{1}}));
  EXPECT_EQ(state.parameters, (std::set<mid::MidValueId>{mid::MidValueId{1}, mid::MidValueId{2}}));
  EXPECT_EQ(value_map.at(weights), mid::MidValueId{1});
  // Inputs share no storage at first: each value is the representative of its own group.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(state.values[i].storage_group, mid::MidValueId{i});
}

// A result without a value means that the configuration is left alone. That happens when the
// candidates differ from the default list or when shape-aware tile counts are switched off, so a
// hand-picked list is not extended behind the caller's back.
TEST(Lower, CatalogueIsWidenedOnlyFromTheDefault) {
  const auto workload = gemm_smoke(1472);
  const auto widened = mid::baseline::widened_catalogue(workload.graph, workload.config);
  ASSERT_TRUE(widened.has_value());
  const auto& base = workload.config.operator_candidates;
  ASSERT_GE(widened->operator_candidates.size(), base.size());
  // The default candidates stay at the front in their old order and additions go behind them. The
  // order counts, because equal cost keys are settled in favour of the earlier candidate.
  EXPECT_TRUE(std::equal(base.begin(), base.end(), widened->operator_candidates.begin()));
  auto filtered = workload.config;
  // Dropping a single entry is enough for the list to no longer count as the default.
  filtered.operator_candidates.pop_back();
  EXPECT_FALSE(mid::baseline::widened_catalogue(workload.graph, filtered).has_value());
  auto switched_off = workload.config;
  switched_off.shape_aware_active_tile_counts = false;
  EXPECT_FALSE(mid::baseline::widened_catalogue(workload.graph, switched_off).has_value());
  // Without extra tile counts the widened catalogue is the default.
  const auto small = gemm_smoke(1);
  // One tile leaves no smaller tile count to add. The call still returns a value, which differs
  // from the two refusals above.
  const auto same = mid::baseline::widened_catalogue(small.graph, small.config);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->operator_candidates, small.config.operator_candidates);
}

TEST(Lower, CapacityBaselineLowersTheSmokeGraphs) {
  // Iterates by value, because the elements of an initializer list are const and the configuration
  // is changed below.
  for (auto workload : {gemm_smoke(64), mlp_smoke(64)}) {
    workload.config.capacity_baseline = true;
    const auto lowered = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, Recipe{});
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
    EXPECT_GT(lowered->program.estimated_cycles, 0u);
  }
}

TEST(Lower, EarlyCastTrialsOnlyUnderTheCapacityBaseline) {
  for (const bool capacity : {false, true}) {
    auto workload = mlp_smoke(64);
    workload.config.capacity_baseline = capacity;
    // Operations 0 and 2 are the two GEMMs; operation 1 between them is not given a precision.
    // Both GEMMs are set to F8, yet only the second is expected among the early casts.
    for (const std::uint32_t gemm : {0u, 2u}) {
      workload.config.gemm_precisions[graph::OperationId{gemm}] =
          mid::layout::Precision{mid::layout::Precision::F8F143{0}};
    }
    const auto lowered = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, Recipe{});
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
    // The F16 hidden activations are narrowed for the second GEMM; under the
    // capacity baseline casting them early is the cheaper trial.
    EXPECT_EQ(lowered->recipe.early_casts,
              capacity ? std::set<graph::OperationId>{graph::OperationId{2}} : std::set<graph::OperationId>{})
        << capacity;
    // A recorded early cast must agree with the plan stored for the same operation, which
    // therefore has to read at least one operand as F8. Without the capacity baseline the set is
    // empty and the loop does nothing.
    for (const auto id : lowered->recipe.early_casts) {
      const auto& plan = lowered->recipe.plans.at(id);
      EXPECT_TRUE(std::any_of(plan.requirements.inputs.begin(), plan.requirements.inputs.end(), [](const auto& input) {
        return std::holds_alternative<mid::layout::Precision::F8F143>(input.format.precision.value);
      }));
    }
  }
}

// The SigLIP MLP at its default shape on 512 tiles: its standard plan
// streams the whole second weight through every tile in 64-row steps (two
// column partitions) and converts both intermediate results through their
// canonical layouts, which overruns the exchange-table budget. The lean plan
// hands each result on as produced and splits the second product's columns
// four ways, halving what each tile receives.
TEST(Lower, ExchangeLeanPlanOfTheSiglipMlpAt512Tiles) {
  constexpr std::uint16_t kTiles = 512;
  graph::ComputeGraph graph;
  const auto left = *graph.host_input("left", graph::TensorShape{4, 729, 1152});
  const auto up = *graph.parameter("up", graph::TensorShape{1, 1152, 4304});
  const auto down = *graph.parameter("down", graph::TensorShape{1, 4304, 1152});
  (void)graph.set_outputs({*graph.gemm(*graph.gelu(*graph.gemm(left, up)), down)});
  const mid::layout::Precision f16{mid::layout::Precision::F16{}};
  const auto config = mid::PipelineConfig(kTiles)
                          .with_automatic_input(left, f16)
                          .with_automatic_input(up, f16)
                          .with_automatic_input(down, f16);
  const MemoizedCostModel<Zur21CostModel> model(kTiles);

  // Column partitions of a GEMM's output.
  const auto columns = [](const mid::op::OperatorPlan& plan) {
    for (const auto& axis : plan.requirements.output.format.layout.tiling.axes) {
      if (axis.axis == mid::layout::TensorAxis{mid::layout::TensorAxis::FromEnd{1}}) return axis.partitions;
    }
    return std::uint16_t{1};
  };
  const auto standard = mid::baseline::lower(graph, config, model, Recipe{});
  ASSERT_TRUE(standard.has_value()) << standard.error().message();
  // Operation 2 is the second product. Its 1152 output columns in two partitions make 576 per
  // partition; the four partitions expected of the lean plan make 288.
  EXPECT_EQ(columns(standard->recipe.plans.at(graph::OperationId{2})), 2);
  EXPECT_TRUE(standard->recipe.open_boundaries.empty());

  const auto lean =
      mid::baseline::lower(graph, config, model, Recipe{}, mid::baseline::PlanSelection::ExchangeLean);
  ASSERT_TRUE(lean.has_value()) << lean.error().message();
  const auto& plans = lean->recipe.plans;
  // The first product is planned the same way under both selections, so the differences begin with
  // how its result is handed on.
  EXPECT_EQ(plans.at(graph::OperationId{0}), standard->recipe.plans.at(graph::OperationId{0}));
  // The GELU reads exactly the format the first product writes, so no conversion is needed between
  // them.
  EXPECT_EQ(plans.at(graph::OperationId{1}).requirements.inputs[0].format,
            plans.at(graph::OperationId{0}).requirements.output.format);
  EXPECT_EQ(columns(plans.at(graph::OperationId{2})), 4);
  // Operations 0 and 1 pass on their results as produced. Operation 2 is not in the set, because
  // its result is the output of the graph.
  EXPECT_EQ(lean->recipe.open_boundaries, (std::set<graph::OperationId>{graph::OperationId{0}, graph::OperationId{1}}));
}

}  // namespace

}  // namespace baseline_lower_test
