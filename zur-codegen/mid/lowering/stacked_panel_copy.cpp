/*
 * Scans a list of conversions and stops at the first that copies between matching panel layouts
 * with a shard spanning several matrices. Strategy, precision and orientation are compared first,
 * and only then are the layouts resolved over the shape read from the lowering state.
 */
#include "zur-codegen/mid/lowering/stacked_panel_copy.hpp"

#include <cstddef>
#include <variant>

#include "zur-codegen/mid/layout/panel_orientation.hpp"
#include "zur-codegen/mid/operator/conversion_plan.hpp"

namespace zur_codegen::mid::lowering {
namespace {

// A shard of `layout` over `shape` holds more than one element of an axis above the rows.
bool stacks_matrices(const layout::Layout& layout, const graph::TensorShape& shape) {
  const std::size_t rank = shape.rank();
  if (rank < 3) return false;
  const auto resolved = layout.resolve(shape);
  // An unresolved layout counts as not stacking, so the answer then rests on the conversion's
  // other layout.
  if (!resolved || resolved->axes.size() < rank) return false;
  // The last two axes are left out: at rank 4, axes 0 and 1 are tested.
  for (std::size_t i = 0; i + 2 < rank; ++i) {
    if (resolved->axes[i].maximum_extent() > 1) return true;
  }
  return false;
}

bool copies_stacked_panels(const op::ConversionPlan& plan, const graph::TensorShape& shape) {
  if (plan.strategy == op::ConversionStrategy::LocalKernel) return false;
  const layout::TensorFormat& from = plan.input.format;
  const layout::TensorFormat& to = plan.output.format;
  if (from.precision != to.precision || std::holds_alternative<layout::Precision::F32>(from.precision.value)) {
    return false;
  }
  const auto orientation = layout::panel_orientation(from.layout.order);
  // The source is tested for presence first, as two empty optionals would compare equal.
  if (!orientation || orientation != layout::panel_orientation(to.layout.order)) return false;
  return stacks_matrices(from.layout, shape) || stacks_matrices(to.layout, shape);
}

}  // namespace

bool copies_stacked_panels(std::span<const MidOperation> conversions, const LoweringState& state) {
  for (const MidOperation& operation : conversions) {
    const auto* plan = std::get_if<op::ConversionPlan>(&operation.kind.value);
    // Other kinds of step are passed over, and the size test makes `front()` valid.
    if (plan == nullptr || operation.inputs.size() != 1) continue;
    if (copies_stacked_panels(*plan, state.value(operation.inputs.front()).tensor_type.shape)) return true;
  }
  return false;
}

}  // namespace zur_codegen::mid::lowering
