/*
 * Finds how strictly an iterated argument's blocks must be aligned and how many bytes must follow
 * them, by scanning the operations for reads of that argument. Each read is judged by the kind of
 * its operation, and the result only grows from the 8-byte, zero-tail default, so the order of the
 * reads does not matter.
 */
#include "zur-codegen/low/expand/repeat/body_storage_requirement.hpp"

#include <algorithm>
#include <cstddef>
#include <variant>

namespace zur_codegen::low::expand::repeat {
namespace {

// Alignment and tail grow independently, so one read may set the first and another the second.
void raise(StorageRequirement& requirement, const mid::op::OperandRequirement& operand) {
  requirement.alignment = std::max(requirement.alignment, operand.alignment);
  requirement.tail_bytes = std::max(requirement.tail_bytes, operand.access_tail_bytes);
}

std::uint32_t vector_bytes(const mid::layout::Precision& precision) {
  if (std::holds_alternative<mid::layout::Precision::F8F143>(precision.value)) return 8;
  if (std::holds_alternative<mid::layout::Precision::F16>(precision.value)) return 16;
  return 32;
}

void raise_for_read(StorageRequirement& requirement, const mid::MidOperation& operation, std::size_t position) {
  if (const auto* op = std::get_if<mid::OperatorOperation>(&operation.kind.value)) {
    if (position < op->plan.requirements.inputs.size()) raise(requirement, op->plan.requirements.inputs[position]);
    return;
  }
  if (const auto* conversion = std::get_if<mid::op::ConversionPlan>(&operation.kind.value)) {
    raise(requirement, conversion->input);
    return;
  }
  const auto* compute = mid::compute_of(operation);
  if (compute == nullptr) return;
  const auto* gemm = std::get_if<mid::op::TileKernelSpec::Gemm>(&compute->kernel.value);
  if (gemm == nullptr) return;
  requirement.alignment = std::max<std::uint32_t>(requirement.alignment, 32);
  // With an F16 multiply, a read at position 0 needs alignment 32 and a 16-byte tail, while a read
  // at position 1 needs only the alignment.
  if (position == 0) requirement.tail_bytes = std::max(requirement.tail_bytes, vector_bytes(gemm->multiply));
}

}  // namespace

StorageRequirement body_storage_requirement(mid::MidValueId argument, std::span<const mid::MidOperation> operations) {
  StorageRequirement requirement;
  for (const mid::MidOperation& operation : operations) {
    for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
      // One operation may read the argument at several positions, so the scan goes on after a
      // match.
      if (operation.inputs[position] == argument) raise_for_read(requirement, operation, position);
    }
  }
  return requirement;
}

}  // namespace zur_codegen::low::expand::repeat
