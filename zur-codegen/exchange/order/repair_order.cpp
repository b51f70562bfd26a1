#include "zur-codegen/exchange/order/repair_order.hpp"

#include <optional>
#include <stop_token>
#include <utility>

#include "zur-codegen/exchange/beside_task.hpp"
#include "zur-codegen/exchange/order/critical_neighborhood_order.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange::order {

namespace {

std::vector<std::size_t> local_order(RepairOutcome local, std::size_t transfers) {
  log_repair_outcome(local, transfers, true);
  ZUR_ASSERT(local.order.has_value(), "local repair has no work limit");
  return std::move(*local.order);
}

}  // namespace

std::vector<std::size_t> repair_order(const SchedulingProblem& problem, const MaterializedSchedule& best) {
  const std::size_t transfers = problem.transfers.size();
  if (transfers <= kBesideTransfers) {
    RepairOutcome broader = critical_neighborhood_outcome(problem, best, false);
    log_repair_outcome(broader, transfers, false);
    if (broader.order) return std::move(*broader.order);
    return local_order(critical_neighborhood_outcome(problem, best, true), transfers);
  }

  std::stop_source stop;
  std::optional<RepairOutcome> local;
  BesideTask local_beside([&] { local = critical_neighborhood_outcome(problem, best, true, stop.get_token()); });
  RepairOutcome broader = critical_neighborhood_outcome(problem, best, false);
  log_repair_outcome(broader, transfers, false);
  if (broader.order) {
    stop.request_stop();
    local_beside.wait();
    return std::move(*broader.order);
  }
  local_beside.wait();
  return local_order(std::move(*local), transfers);
}

}  // namespace zur_codegen::exchange::order
