/*
 * Walks backwards from a value through operations that may write their output over an input, and
 * asks whether some chain ends at the argument. Each step moves from a result to one of its
 * producer's operands, and a single successful branch is enough.
 */
#include "zur-codegen/low/expand/repeat/value_can_alias.hpp"

#include <algorithm>
#include <variant>

namespace zur_codegen::low::expand::repeat {

bool value_can_alias(mid::MidValueId value, mid::MidValueId argument, std::span<const mid::MidOperation> operations) {
  if (value == argument) return true;
  const auto producer = std::ranges::find_if(
      operations, [&](const mid::MidOperation& operation) { return std::ranges::find(operation.results, value) != operation.results.end(); });
  // A different argument, or a value from outside the operations, ends the chain here.
  if (producer == operations.end()) return false;

  if (const auto* op = std::get_if<mid::OperatorOperation>(&producer->kind.value)) {
    const auto* aliasing = std::get_if<mid::op::OutputAliasing::MayAliasInputs>(&op->plan.requirements.output_aliasing.value);
    if (aliasing == nullptr) return false;
    return std::ranges::any_of(aliasing->inputs, [&](std::uint16_t position) {
      return position < producer->inputs.size() && value_can_alias(producer->inputs[position], argument, operations);
    });
  }
  if (const auto* compute = mid::compute_of(*producer)) {
    for (const auto& [result, operand] : compute->output_aliases) {
      // Each pair holds a result position and an operand position. Pairs for other results are
      // skipped, and a failed operand leaves later pairs for the same result to be tried.
      if (result >= producer->results.size() || producer->results[result] != value) continue;
      if (operand < producer->inputs.size() && value_can_alias(producer->inputs[operand], argument, operations)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace zur_codegen::low::expand::repeat
