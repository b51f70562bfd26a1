/*
 * Tests which alternative an operation's kind holds, in the order operator, conversion, repeat,
 * and takes what remains as a primitive. The chosen reason is bundled with the operation's source
 * and its leading result.
 */
#include "zur-codegen/low/expand/operation_provenance.hpp"

#include <optional>
#include <variant>

namespace zur_codegen::low::expand {
namespace {

using graph::WorkReason;

WorkReason reason(const mid::MidOperationKind& kind) {
  if (std::holds_alternative<mid::OperatorOperation>(kind.value)) return WorkReason::OperatorKernel;
  if (const auto* conversion = std::get_if<mid::op::ConversionPlan>(&kind.value)) {
    return conversion->input.format.precision == conversion->output.format.precision
               ? WorkReason::LayoutRearrangement
               : WorkReason::PrecisionCast;
  }
  if (std::holds_alternative<mid::MidRepeat>(kind.value)) return WorkReason::Repeat;
  // std::get throws std::bad_variant_access for another alternative, so a kind added to the
  // variant needs its own branch above this line.
  const auto& primitive = std::get<mid::primitive::Primitive>(kind.value);
  return std::holds_alternative<mid::primitive::Primitive::Copy>(primitive.value) ? WorkReason::OperatorInputs
                                                                                   : WorkReason::OperatorKernel;
}

}  // namespace

graph::WorkProvenance operation_provenance(const mid::MidOperation& operation) {
  std::optional<mid::MidValueId> first_result;
  // front() on an empty list is undefined, so an operation without results keeps an empty id.
  if (!operation.results.empty()) first_result = operation.results.front();
  return graph::WorkProvenance{operation.source, first_result, reason(operation.kind)};
}

}  // namespace zur_codegen::low::expand
