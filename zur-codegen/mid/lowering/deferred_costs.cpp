/*
 * Collects the producers that operators' deferred inputs name, then writes the saved costs back to
 * each deferred operator whose first result is not among them. Both passes read the same operation
 * list, so every consumer must be in it before costs are restored; a consumer added later could no
 * longer claim the view.
 */
#include "zur-codegen/mid/lowering/deferred_costs.hpp"

#include <set>
#include <variant>

namespace zur_codegen::mid::lowering {

std::vector<MidValueId> deferred_claims(const std::vector<MidOperation>& operations) {
  std::vector<MidValueId> claims;
  for (const MidOperation& operation : operations) {
    const auto* op = std::get_if<OperatorOperation>(&operation.kind.value);
    if (op == nullptr) continue;
    for (const auto& deferred : op->deferred_inputs) {
      if (deferred) claims.push_back(deferred->producer);
    }
  }
  return claims;
}

bool restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations) {
  const auto list = deferred_claims(operations);
  const std::set<MidValueId> claims(list.begin(), list.end());
  bool changed = false;
  for (MidOperation& operation : operations) {
    auto* op = std::get_if<OperatorOperation>(&operation.kind.value);
    if (op == nullptr || !op->plan.deferred_output || operation.results.empty()) continue;
    if (claims.contains(operation.results[0])) continue;
    operation.estimated_cycles = op->plan.deferred_output->unfused_cycles;
    operation.estimated_exchange_cycles = op->plan.deferred_output->unfused_exchange_cycles;
    // Dropping the deferral makes a second call skip this operator and report no change for it.
    op->plan.deferred_output.reset();
    changed = true;
  }
  return changed;
}

}  // namespace zur_codegen::mid::lowering
