/*
 * Chooses between the two repairs: the broader order stands whenever there is one, and otherwise
 * the local result is taken. How each repair ended travels with the chosen order, so computing an
 * order and logging its events are separate steps.
 */
#include "zur-codegen/exchange/order/repair_order.hpp"

#include <optional>
#include <stop_token>
#include <utility>

#include "zur-codegen/exchange/order/critical_neighborhood_order.hpp"
#include "zur-codegen/exchange/phase_alternative.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange::order {

namespace {

// The outcome as kept for its events: its order has gone to the caller.
RepairOutcome without_order(const RepairOutcome& outcome) {
  return RepairOutcome{std::nullopt, outcome.visits, outcome.end};
}

RepairedOrder kept_local(RepairOutcome broader, RepairOutcome local) {
  // Holds because this path never stops the local repair: it is dropped only when the broader
  // order is kept.
  ZUR_ASSERT(local.order.has_value(), "local repair has no work limit");
  RepairedOrder out{std::move(*local.order), {without_order(broader), without_order(local)}};
  return out;
}

RepairedOrder kept_broader(RepairOutcome broader) {
  // The order is moved out first, which is harmless because the stripped copy reads only the
  // visits and the end.
  RepairedOrder out{std::move(*broader.order), {without_order(broader)}};
  return out;
}

}  // namespace

RepairedOrder repaired_order(const SchedulingProblem& problem, const MaterializedSchedule& best) {
  // The local repair is needed only when the broader one finds no order.
  auto local = phase_alternative(problem.transfers.size() > kBesideTransfers, [&](std::stop_token stop) {
    // The stop token lets a local repair already under way give up once its result is no longer
    // wanted.
    return critical_neighborhood_outcome(problem, best, true, std::move(stop));
  });
  RepairOutcome broader = critical_neighborhood_outcome(problem, best, false);
  if (broader.order) {
    local.drop();
    return kept_broader(std::move(broader));
  }
  return kept_local(std::move(broader), local.take());
}

void log_repaired_order(const RepairedOrder& repaired, std::size_t transfers) {
  for (std::size_t i = 0; i < repaired.broader_then_local.size(); ++i) {
    // The local repair can only be the second entry, so the index tells the two apart.
    log_repair_outcome(repaired.broader_then_local[i], transfers, i == 1);
  }
}

std::vector<std::size_t> repair_order(const SchedulingProblem& problem, const MaterializedSchedule& best) {
  RepairedOrder repaired = repaired_order(problem, best);
  log_repaired_order(repaired, problem.transfers.size());
  return std::move(repaired.order);
}

}  // namespace zur_codegen::exchange::order
