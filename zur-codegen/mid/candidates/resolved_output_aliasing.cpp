/*
 * Narrows a plan's permitted aliases by testing each listed input against the output's shape,
 * precision and layout, and returns a new value without changing the plan.
 */
#include "zur-codegen/mid/candidates/resolved_output_aliasing.hpp"

#include <variant>

namespace zur_codegen::mid::candidates {

op::OutputAliasing resolved_output_aliasing(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                                            const graph::TensorShape& output) {
  const auto* aliasing = std::get_if<op::OutputAliasing::MayAliasInputs>(&plan.requirements.output_aliasing.value);
  if (aliasing == nullptr) return plan.requirements.output_aliasing;
  const auto& reqs = plan.requirements;
  op::OutputAliasing::MayAliasInputs kept;
  for (const std::uint16_t e : aliasing->inputs) {
    // The index must be valid in both the plan's requirements and the actual inputs, because
    // shapes come from one and formats from the other. An index outside either list is dropped.
    if (e >= reqs.inputs.size() || e >= inputs.size()) continue;
    if (inputs[e].shape != output) continue;
    // Precision equality includes the F8F143 scale exponent.
    if (reqs.inputs[e].format.precision != reqs.output.format.precision) continue;
    if (reqs.inputs[e].format.layout != reqs.output.format.layout) continue;
    kept.inputs.push_back(e);
  }
  return op::OutputAliasing{std::move(kept)};
}

}  // namespace zur_codegen::mid::candidates
