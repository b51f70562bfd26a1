// The pricing of one candidate plan during plan selection, on scratch state
// that never touches the builder's own: what is known about the operation
// being planned, and the cost key of a trial of a plan, with or without
// casting narrowing operands early. A trial that cannot be priced has no key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/mid/region_peak_memory.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/baseline/builder.hpp"
#include "zur-codegen/mid/baseline/cost_key.hpp"
#include "zur-codegen/mid/baseline/result_normalisation.hpp"
#include "zur-codegen/mid/candidates/search/candidate_search.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/lowering/apply_selected_plan.hpp"
#include "zur-codegen/mid/lowering/ensure_format.hpp"
#include "zur-codegen/mid/lowering/lowering_state.hpp"
#include "zur-codegen/mid/lowering/stacked_panel_copy.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::baseline {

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

// The facts of `operation`, whose inputs are the program values `inputs`,
// read from the planner's state and the region's use counts.
OperationFacts operation_facts(const graph::Operation& operation, const graph::TensorShape& output_shape,
                               std::vector<MidValueId> inputs, const lowering::LoweringState& state,
                               const candidates::search::ValueUses& uses);

// Whether a trial casting narrowing operands early can differ from the plain one.
bool changes_precision(const op::OperatorPlan& plan, const std::vector<layout::TensorType>& types);

// `type` in the element order of `requirement`, compacted for `multiplicity`
// copies: how an automatic parameter looks once its consumer fixes it.
std::optional<layout::TensorType> compacted_parameter(layout::TensorType type,
                                                      const op::OperandRequirement& requirement,
                                                      std::uint32_t multiplicity, const PipelineConfig& config);

// The key of implementation pricing: the plan's implemented cost plus the
// conversions of its operands, and its implementation's memory peaks. Under
// exchange-lean selection a plan whose operand conversions expansion refuses
// has no key.
template <estimate::cycles::CostModel M>
std::optional<CostKey> implementation_trial_key(const Builder<M>& builder, const OperationFacts& facts,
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
  const std::uint64_t cycles = zur_common::saturating_add(implementation->estimated_cycles, total_cycles(conversions));
  if (builder.exchange_lean) {
    // Lean operands arrive in the layout their producer wrote, not the
    // canonical one, and expansion refuses some conversions from those: a
    // plan that needs one is never the lean choice.
    if (lowering::copies_stacked_panels(conversions, scratch)) return std::nullopt;
    return lean_cost_key(conversions.size(), cycles, implementation->peak_memory.total,
                         implementation->peak_memory.exchange_rows, 0);
  }
  return make_cost_key(builder.recipe_guided, cycles, implementation->peak_memory.total,
                       implementation->peak_memory.exchange_rows, 0);
}

// The key of a trial application under the capacity baseline: the plan
// applied and its result normalised on scratch state, and the memory peaks
// of that small region with the inputs still needed kept live.
template <estimate::cycles::CostModel M>
std::optional<CostKey> capacity_trial_key(const Builder<M>& builder, const OperationFacts& facts,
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
      auto compacted = compacted_parameter(std::move(type), requirements[k], multiplicity, builder.config);
      if (!compacted) return std::nullopt;
      type = std::move(*compacted);
    }
    const MidValueId id{static_cast<std::uint32_t>(k)};
    scratch.values.push_back(MidValue{.id = id,
                                      .tile_offset = 0,
                                      .tensor_type = std::move(type),
                                      .origin = operation.inputs[k],
                                      .storage_group = id});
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
  const auto peaks = estimate::mid::region_peak_memory_with_multiplicity(builder.config, arguments, operations,
                                                                          live_out, scratch.values, {});
  if (peaks.total == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return make_cost_key(builder.recipe_guided, total_cycles(operations), peaks.total, peaks.exchange_rows,
                       peaks.maximum_standard_allocation);
}

// The two models the compiler uses are instantiated once, in trial_keys.cpp.
extern template std::optional<CostKey> implementation_trial_key(
    const Builder<estimate::cycles::Zur21CostModel>&, const OperationFacts&, const op::OperatorPlan&, bool);
extern template std::optional<CostKey> implementation_trial_key(
    const Builder<estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>>&, const OperationFacts&,
    const op::OperatorPlan&, bool);
extern template std::optional<CostKey> capacity_trial_key(const Builder<estimate::cycles::Zur21CostModel>&,
                                                          const OperationFacts&, const op::OperatorPlan&, bool);
extern template std::optional<CostKey> capacity_trial_key(
    const Builder<estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>>&, const OperationFacts&,
    const op::OperatorPlan&, bool);

}  // namespace zur_codegen::mid::baseline
