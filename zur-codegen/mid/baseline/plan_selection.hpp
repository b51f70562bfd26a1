// Plan selection: the region walk and the planning of one operation. Every
// candidate plan (with and, under the capacity baseline, without casting
// narrowing operands early) is priced on scratch state into a four-figure
// key; the smallest key wins and the earlier trial wins a tie. Without a
// guiding recipe memory counts first, with one time does. Included by
// builder.hpp; not used on its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/mid/region_peak_memory.hpp"
#include "zur-codegen/mid/baseline/builder.hpp"
#include "zur-codegen/mid/baseline/canonical.hpp"
#include "zur-codegen/mid/lowering/apply_selected_plan.hpp"
#include "zur-codegen/mid/lowering/deferred_costs.hpp"
#include "zur-codegen/mid/lowering/ensure_format.hpp"
#include "zur-codegen/mid/lowering/operation_graph_inputs.hpp"
#include "zur-codegen/mid/ownership.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::mid::baseline {

// Four figures compared in order, the first first.
using CostKey = std::array<std::uint64_t, 4>;

namespace plan_selection_detail {

// What plan selection knows about one operation while it prices candidates.
struct OperationFacts {
  const graph::Operation& operation;
  const graph::TensorShape& output_shape;
  std::vector<MidValueId> inputs;
  std::vector<layout::TensorType> types;
  std::vector<bool> parameters;
  std::vector<bool> automatic;
  std::vector<bool> single_use;
};

inline CostKey make_key(bool recipe_guided, std::uint64_t cycles, std::uint64_t memory, std::uint64_t rows,
                        std::uint64_t allocation) {
  return recipe_guided ? CostKey{cycles, allocation, rows, memory} : CostKey{memory, allocation, rows, cycles};
}

inline std::uint64_t total_cycles(const std::vector<MidOperation>& operations) {
  std::uint64_t cycles = 0;
  for (const auto& operation : operations) cycles = zur_common::saturating_add(cycles, operation.estimated_cycles);
  return cycles;
}

inline bool is_attention(const op::OperatorPlan& plan) {
  return std::holds_alternative<op::OperatorDispatch::Attention>(plan.dispatch.value);
}

// Whether a trial casting narrowing operands early can differ from the plain one.
inline bool changes_precision(const op::OperatorPlan& plan, const std::vector<layout::TensorType>& types) {
  const std::size_t n = std::min(types.size(), plan.requirements.inputs.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (types[k].format.precision != plan.requirements.inputs[k].format.precision) return true;
  }
  return false;
}

// `type` in the element order of `requirement`, compacted for `multiplicity`
// copies: how an automatic parameter looks once its consumer fixes it.
inline std::optional<layout::TensorType> compacted_parameter(layout::TensorType type,
                                                             const op::OperandRequirement& requirement,
                                                             std::uint32_t multiplicity, const PipelineConfig& config) {
  type.format.layout.order = requirement.format.layout.order;
  auto compact = ownership::compact_parameter_layout(type, multiplicity, config);
  if (!compact) return std::nullopt;
  type.format.layout = std::move(*compact);
  return type;
}

}  // namespace plan_selection_detail

// The result of `operation` brought into the canonical layout of its shape,
// unless the recipe leaves the operation an open boundary.
template <estimate::cycles::CostModel M>
void normalise_result(const graph::Operation& operation, const graph::TensorShape& output_shape, const Recipe& recipe,
                      const PipelineConfig& config, const M& model, ValueMap& value_map,
                      lowering::LoweringState& state, std::vector<MidOperation>& operations) {
  if (recipe.open_boundaries.contains(operation.id)) return;
  const graph::ValueId result = operation.results[0];
  const MidValueId current = value_map.at(result);
  const layout::Precision precision = state.value(current).tensor_type.format.precision;
  layout::TensorFormat target{precision,
                              canonical(output_shape.dims, precision, config.tile_count, config.capacity_baseline)};
  value_map.insert_or_assign(result, lowering::ensure_format(current, std::move(target),
                                                             op::OperandMaterialization::Complete, false, operation.id,
                                                             model, state, operations));
}

// The key of implementation pricing: the plan's implemented cost plus the
// conversions of its operands, and its implementation's memory peaks.
template <estimate::cycles::CostModel M>
std::optional<CostKey> implementation_trial_key(const Builder<M>& builder,
                                                const plan_selection_detail::OperationFacts& facts,
                                                const op::OperatorPlan& plan, bool early) {
  const auto [operand_types, output_type] = plan.tensor_types(facts.types, facts.output_shape);
  const auto implementation = builder.cost_model.implementation(plan, operand_types, output_type);
  if (!implementation) return std::nullopt;

  const auto& requirements = plan.requirements.inputs;
  const std::size_t n = std::min({facts.types.size(), requirements.size(), facts.inputs.size()});
  lowering::LoweringState scratch;
  for (std::size_t k = 0; k < n; ++k) {
    const MidValueId id{static_cast<std::uint32_t>(k)};
    scratch.values.push_back(MidValue{.id = id,
                                      .tile_offset = 0,
                                      .tensor_type = facts.types[k],
                                      .origin = facts.operation.inputs[k],
                                      .storage_group = id});
    if (facts.automatic[k]) scratch.automatic_inputs.insert(id);
  }
  std::vector<MidOperation> conversions;
  for (std::size_t k = 0; k < n; ++k) {
    lowering::ensure_format(MidValueId{static_cast<std::uint32_t>(k)}, requirements[k].format,
                            requirements[k].materialization, early, facts.operation.id, builder.cost_model, scratch,
                            conversions);
  }
  const std::uint64_t cycles =
      zur_common::saturating_add(implementation->estimated_cycles, plan_selection_detail::total_cycles(conversions));
  return plan_selection_detail::make_key(builder.recipe_guided, cycles, implementation->peak_memory.total,
                                         implementation->peak_memory.exchange_rows, 0);
}

// The key of a trial application under the capacity baseline: the plan
// applied and its result normalised on scratch state, and the memory peaks
// of that small region with the inputs still needed kept live.
template <estimate::cycles::CostModel M>
std::optional<CostKey> capacity_trial_key(const Builder<M>& builder, const plan_selection_detail::OperationFacts& facts,
                                          const op::OperatorPlan& plan, bool early) {
  const auto& operation = facts.operation;
  const auto& requirements = plan.requirements.inputs;
  lowering::LoweringState scratch;
  ValueMap scratch_map;
  std::vector<MidValueId> arguments;
  const std::size_t n = std::min(operation.inputs.size(), facts.types.size());
  for (std::size_t k = 0; k < n; ++k) {
    layout::TensorType type = facts.types[k];
    if (facts.automatic[k] && facts.parameters[k] && k < requirements.size()) {
      const auto found = builder.multiplicities.find(facts.inputs[k]);
      const std::uint32_t multiplicity = found == builder.multiplicities.end() ? 1 : found->second;
      auto compacted = plan_selection_detail::compacted_parameter(std::move(type), requirements[k], multiplicity,
                                                                  builder.config);
      if (!compacted) return std::nullopt;
      type = std::move(*compacted);
    }
    const MidValueId id{static_cast<std::uint32_t>(k)};
    scratch.values.push_back(
        MidValue{.id = id, .tile_offset = 0, .tensor_type = std::move(type), .origin = operation.inputs[k], .storage_group = id});
    arguments.push_back(id);
    scratch_map.insert_or_assign(operation.inputs[k], id);
  }

  std::vector<MidOperation> operations;
  lowering::apply_selected_plan(operation, facts.output_shape, plan, std::vector<bool>(facts.inputs.size(), early),
                                facts.single_use, builder.cost_model, scratch_map, scratch, operations);
  normalise_result(operation, facts.output_shape, builder.recipe, builder.config, builder.cost_model, scratch_map,
                   scratch, operations);

  std::vector<MidValueId> live_out{scratch_map.at(operation.results[0])};
  for (std::size_t k = 0; k < std::min(arguments.size(), operation.inputs.size()); ++k) {
    if (!facts.single_use[k]) live_out.push_back(arguments[k]);
  }
  const auto peaks = estimate::mid::region_peak_memory_with_multiplicity(builder.config, arguments, operations, live_out,
                                                                          scratch.values, {});
  if (peaks.total == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return plan_selection_detail::make_key(builder.recipe_guided, plan_selection_detail::total_cycles(operations),
                                         peaks.total, peaks.exchange_rows, peaks.maximum_standard_allocation);
}

template <estimate::cycles::CostModel M>
std::expected<std::vector<MidOperation>, LoweringError> Builder<M>::region(std::span<const graph::Operation> operations,
                                                                           std::span<const graph::ValueId> outputs,
                                                                           const ShapeMap& shapes) {
  candidates::search::ValueUses uses;
  for (const auto& operation : operations) {
    for (const graph::ValueId value : lowering::operation_graph_inputs(operation, graph)) ++uses[value];
  }
  for (const graph::ValueId value : outputs) ++uses[value];
  const RegionContext context{.outputs = outputs,
                              .shapes = shapes,
                              .uses = std::move(uses),
                              .demands = candidates::demand::OutputDemands(operations, shapes, config)};

  std::vector<MidOperation> planned;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const graph::Operation& operation = operations[i];
    const auto done = std::holds_alternative<graph::Repeat>(operation.kind.value)
                          ? repeat(operation, planned)
                          : plan_operator(operation, operations.subspan(i + 1), context, planned);
    if (!done) return std::unexpected(done.error());
  }
  lowering::restore_unclaimed_deferred_costs(planned);
  return planned;
}

template <estimate::cycles::CostModel M>
std::expected<void, LoweringError> Builder<M>::plan_operator(const graph::Operation& operation,
                                                             std::span<const graph::Operation> later,
                                                             const RegionContext& context,
                                                             std::vector<MidOperation>& operations) {
  using namespace plan_selection_detail;
  ZUR_ASSERT(!operation.results.empty(), "every operation but a repeat has a result");
  const graph::OperationId id = operation.id;
  const graph::ValueId result = operation.results[0];

  std::vector<MidValueId> inputs;
  for (const graph::ValueId input : operation.inputs) {
    const auto found = value_map.find(input);
    if (found == value_map.end()) return std::unexpected(LoweringError{LoweringError::UnknownValue{input}});
    inputs.push_back(found->second);
  }
  const auto shape = context.shapes.find(result);
  if (shape == context.shapes.end()) return std::unexpected(LoweringError{LoweringError::MissingShape{result}});

  OperationFacts facts{.operation = operation,
                       .output_shape = shape->second,
                       .inputs = inputs,
                       .types = {},
                       .parameters = {},
                       .automatic = {},
                       .single_use = {}};
  for (const MidValueId input : inputs) {
    facts.types.push_back(state.value(input).tensor_type);
    facts.parameters.push_back(state.parameters.contains(input));
    facts.automatic.push_back(state.automatic_inputs.contains(input));
  }
  for (const graph::ValueId input : operation.inputs) {
    const auto uses = context.uses.find(input);
    facts.single_use.push_back(uses != context.uses.end() && uses->second == 1);
  }

  const bool region_output = std::find(context.outputs.begin(), context.outputs.end(), result) != context.outputs.end();
  const candidates::search::CandidateSearch search(operation, later, region_output, context.uses, config,
                                                   context.demands);

  const auto recipe_plan = recipe.plans.find(id);
  const bool from_recipe = recipe_plan != recipe.plans.end();
  op::OperatorPlan chosen;
  if (from_recipe) {
    // Recipes may come from a checkpoint file: an illegal plan is refused
    // here rather than expanded on the assumption that it is legal.
    if (!recipe_plan->second.supports(facts.types, facts.output_shape)) {
      return std::unexpected(LoweringError{LoweringError::NoCandidate{id}});
    }
    chosen = recipe_plan->second;
  } else {
    auto generated = search.generate(facts.types, facts.parameters, facts.automatic, facts.output_shape, cost_model);
    if (!generated) return std::unexpected(generated.error());
    std::vector<op::OperatorPlan> candidates = std::move(*generated);
    if (std::any_of(candidates.begin(), candidates.end(), is_attention)) {
      std::erase_if(candidates, [](const op::OperatorPlan& plan) { return !is_attention(plan); });
    }

    const bool always_early = recipe.early_casts.contains(id);
    std::optional<std::pair<CostKey, std::pair<std::size_t, bool>>> best;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      for (const bool early_trial : {false, true}) {
        if (early_trial && !(config.capacity_baseline && changes_precision(candidates[c], facts.types))) continue;
        const bool early = early_trial || always_early;
        const auto key = config.capacity_baseline ? capacity_trial_key(*this, facts, candidates[c], early)
                                                  : implementation_trial_key(*this, facts, candidates[c], early);
        if (key && (!best || *key < best->first)) best = {*key, {c, early_trial}};
      }
    }
    if (!best) return std::unexpected(LoweringError{LoweringError::NoCandidate{id}});
    chosen = candidates[best->second.first];
    if (best->second.second) recipe.early_casts.insert(id);
    alternatives.insert_or_assign(id, std::move(candidates));
  }
  recipe.plans.insert_or_assign(id, chosen);

  const auto& requirements = chosen.requirements.inputs;
  for (std::size_t k = 0; k < std::min(requirements.size(), inputs.size()); ++k) {
    const MidValueId input = inputs[k];
    if (!state.automatic_inputs.contains(input) || !state.parameters.contains(input)) continue;
    const auto found = multiplicities.find(input);
    const std::uint32_t multiplicity = found == multiplicities.end() ? 1 : found->second;
    auto compacted = compacted_parameter(state.value(input).tensor_type, requirements[k], multiplicity, config);
    if (!compacted) return std::unexpected(LoweringError{LoweringError::NoCandidate{id}});
    state.retarget_automatic_input(input, std::move(compacted->format.layout));
  }

  std::set<graph::ValueId> parameter_origins;
  for (const MidValueId input : inputs) {
    if (state.parameters.contains(input)) parameter_origins.insert(state.value(input).origin);
  }
  const std::vector<bool> early(inputs.size(), recipe.early_casts.contains(id));
  const std::size_t first_new = state.values.size();
  lowering::apply_selected_plan(operation, facts.output_shape, std::move(chosen), early, facts.single_use, cost_model,
                                value_map, state, operations);
  // A converted copy of a parameter gets storage of its own.
  for (std::size_t v = first_new; v < state.values.size(); ++v) {
    MidValue& value = state.values[v];
    if (!parameter_origins.contains(value.origin)) continue;
    value.storage_group = value.id;
    value.tile_offset = 0;
  }
  normalise_result(operation, facts.output_shape, recipe, config, cost_model, value_map, state, operations);
  return {};
}

}  // namespace zur_codegen::mid::baseline
