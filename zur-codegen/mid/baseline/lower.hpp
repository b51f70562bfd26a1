// The entry of the mid-level planner: a graph, under a configuration and a
// recipe, becomes a `Baseline` (the planned, resolved, rewritten and
// analysed program, the effective recipe and every operation's candidate
// plans). The arguments are only read, so many lowerings may run at once on
// one graph, configuration and cost model.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/baseline/builder.hpp"
#include "zur-codegen/mid/baseline/canonical.hpp"
#include "zur-codegen/mid/baseline/plan_selection.hpp"
#include "zur-codegen/mid/baseline/repeat_planning.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/disjoint_copy_sources.hpp"
#include "zur-codegen/mid/elementwise.hpp"
#include "zur-codegen/mid/implementation/resolve.hpp"
#include "zur-codegen/mid/lowering_error.hpp"
#include "zur-codegen/mid/overlapped_reductions.hpp"
#include "zur-codegen/mid/ownership.hpp"
#include "zur-codegen/mid/packing.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/mid/recipe.hpp"

namespace zur_codegen::mid::baseline {

// The configuration with the default catalogue widened by the shape-aware
// tile counts of `graph`; nothing when the caller's configuration is used as
// it is (the switch is off, or its catalogue is not exactly the default one).
std::optional<PipelineConfig> widened_catalogue(const graph::ComputeGraph& graph, const PipelineConfig& config);

// The planned program's later passes: the replacing rewrites the recipe and
// the configuration switch on, in their fixed order.
MidProgram rewritten(MidProgram program, const PipelineConfig& config, const Recipe& recipe);

// One program value per graph input, in its configured format or an
// automatic layout; the program inputs in graph order.
std::expected<std::vector<MidInput>, LoweringError> create_inputs(const graph::ComputeGraph& graph,
                                                                  const PipelineConfig& config,
                                                                  lowering::LoweringState& state, ValueMap& value_map);

// `selection` ranks the candidates of the operations the recipe leaves open
// (see `PlanSelection`).
template <estimate::cycles::CostModel M>
std::expected<Baseline, LoweringError> lower(const graph::ComputeGraph& graph, const PipelineConfig& config,
                                             const M& cost_model, const Recipe& recipe,
                                             PlanSelection selection = PlanSelection::Standard) {
  const std::uint16_t tile_count = config.tile_count;
  if (tile_count == 0) return std::unexpected(LoweringError{LoweringError::EmptyTileGroup{}});
  const std::optional<PipelineConfig> widened = widened_catalogue(graph, config);
  const PipelineConfig& effective = widened ? *widened : config;

  Builder<M> builder{.state = {},
                     .recipe = recipe,
                     .graph = graph,
                     .config = effective,
                     .cost_model = cost_model,
                     .value_map = {},
                     .alternatives = {},
                     .multiplicities = {},
                     .recipe_guided = !recipe.plans.empty() || !recipe.open_boundaries.empty(),
                     .exchange_lean = selection == PlanSelection::ExchangeLean};
  auto inputs = create_inputs(graph, effective, builder.state, builder.value_map);
  if (!inputs) return std::unexpected(inputs.error());

  auto operations = builder.region(graph.operations, graph.outputs, graph.shapes);
  if (!operations) return std::unexpected(operations.error());

  std::vector<MidValueId> outputs;
  for (const graph::ValueId output : graph.outputs) {
    const auto found = builder.value_map.find(output);
    if (found == builder.value_map.end()) return std::unexpected(LoweringError{LoweringError::UnknownValue{output}});
    outputs.push_back(found->second);
  }

  std::vector<MidValueId> parameters;
  for (const MidInput& input : *inputs) {
    if (input.kind == graph::GraphInputKind::Parameter) parameters.push_back(input.value);
  }
  if (auto assigned = ownership::assign_parameter_tiles(builder.state.values, parameters, {}, tile_count); !assigned) {
    return std::unexpected(assigned.error());
  }

  MidProgram planned{.tile_count = tile_count,
                     .inputs = std::move(*inputs),
                     .values = std::move(builder.state.values),
                     .operations = std::move(*operations),
                     .outputs = std::move(outputs),
                     .estimated_cycles = 0,
                     .estimated_exchange_cycles = 0,
                     .peak_memory = {}};
  auto resolved = implementation::resolve(std::move(planned));
  if (!resolved) return std::unexpected(LoweringError{LoweringError::InvalidImplementation{}});
  MidProgram program = rewritten(std::move(*resolved), effective, recipe);

  const auto estimate = estimate::mid::analyze(program, {});
  if (!estimate) return std::unexpected(LoweringError{LoweringError::InvalidImplementation{}});
  program.estimated_cycles = estimate->estimated_cycles;
  program.estimated_exchange_cycles = estimate->estimated_exchange_cycles;
  program.peak_memory = estimate->peak_memory;
  return Baseline{
      .program = std::move(program), .recipe = std::move(builder.recipe), .alternatives = std::move(builder.alternatives)};
}

// The two models the compiler uses are instantiated once, in lower.cpp.
extern template std::expected<Baseline, LoweringError> lower(const graph::ComputeGraph&, const PipelineConfig&,
                                                             const estimate::cycles::Zur21CostModel&, const Recipe&,
                                                             PlanSelection);
extern template std::expected<Baseline, LoweringError> lower(
    const graph::ComputeGraph&, const PipelineConfig&,
    const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>&, const Recipe&, PlanSelection);

}  // namespace zur_codegen::mid::baseline
