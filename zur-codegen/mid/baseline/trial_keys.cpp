/*
 * Gathers what the trials need to know about an operation and provides the two checks on its
 * operands. `operation_facts` runs once per operation, and its snapshot feeds the pricing
 * templates compiled at the end. `compacted_parameter` serves both a capacity trial and the final
 * retargeting, so the two agree on the layout.
 */
#include "zur-codegen/mid/baseline/trial_keys.hpp"

#include <utility>

#include "zur-codegen/mid/ownership.hpp"

namespace zur_codegen::mid::baseline {

OperationFacts operation_facts(const graph::Operation& operation, const graph::TensorShape& output_shape,
                               std::vector<MidValueId> inputs, const lowering::LoweringState& state,
                               const candidates::search::ValueUses& uses) {
  // The operation and shape are held by reference and must outlive the facts. The loop below reads
  // `facts.inputs` because the parameter has been moved from.
  OperationFacts facts{.operation = operation,
                       .output_shape = output_shape,
                       .inputs = std::move(inputs),
                       .types = {},
                       .parameters = {},
                       .automatic = {},
                       .single_use = {}};
  for (const MidValueId input : facts.inputs) {
    facts.types.push_back(state.value(input).tensor_type);
    facts.parameters.push_back(state.parameters.contains(input));
    facts.automatic.push_back(state.automatic_inputs.contains(input));
  }
  for (const graph::ValueId input : operation.inputs) {
    // A value with no recorded use, or with 2 because it is also a region output, is not
    // single-use.
    const auto found = uses.find(input);
    facts.single_use.push_back(found != uses.end() && found->second == 1);
  }
  return facts;
}

bool changes_precision(const op::OperatorPlan& plan, const std::vector<layout::TensorType>& types) {
  // Only operands that have both a type and a requirement are compared: 3 types against 2
  // requirements gives 2 comparisons.
  const std::size_t n = std::min(types.size(), plan.requirements.inputs.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (types[k].format.precision != plan.requirements.inputs[k].format.precision) return true;
  }
  return false;
}

std::optional<layout::TensorType> compacted_parameter(layout::TensorType type,
                                                      const op::OperandRequirement& requirement,
                                                      std::uint32_t multiplicity, const PipelineConfig& config) {
  // The order is set first because compaction works from the updated type. The precision stays the
  // parameter's own. When no compact layout exists, the capacity trial gets no key and
  // `plan_operator` reports `NoCandidate`.
  type.format.layout.order = requirement.format.layout.order;
  auto compact = ownership::compact_parameter_layout(type, multiplicity, config);
  if (!compact) return std::nullopt;
  type.format.layout = std::move(*compact);
  return type;
}

template std::optional<CostKey> implementation_trial_key(const Builder<estimate::cycles::Zur21CostModel>&,
                                                         const OperationFacts&, const op::OperatorPlan&, bool);
template std::optional<CostKey> implementation_trial_key(
    const Builder<estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>>&, const OperationFacts&,
    const op::OperatorPlan&, bool);
template std::optional<CostKey> capacity_trial_key(const Builder<estimate::cycles::Zur21CostModel>&,
                                                   const OperationFacts&, const op::OperatorPlan&, bool);
template std::optional<CostKey> capacity_trial_key(
    const Builder<estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>>&, const OperationFacts&,
    const op::OperatorPlan&, bool);

}  // namespace zur_codegen::mid::baseline
