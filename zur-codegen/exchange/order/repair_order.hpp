// The critical-neighbourhood repair as the schedule improvement asks for it:
// the broader repair, and the local one when the broader runs out of its
// work budget. On a large phase the local repair runs beside the broader one
// and is stopped as soon as the broader repair's order is known to stand, so
// a broader repair that spends its whole budget costs no wall time of its
// own. The events are those of the repairs run one after the other.
#pragma once

#include <cstddef>
#include <vector>

#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/order/critical_neighborhood_order.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace zur_codegen::exchange::order {

// A repaired order together with how each repair that made it ended, so
// that a caller computing it ahead of need logs its events only once it
// uses it.
struct RepairedOrder {
  std::vector<std::size_t> order;
  // The broader repair, then the local one when the broader gave up; each
  // without its order.
  std::vector<RepairOutcome> broader_then_local;
};

// `repair_order` without its events.
RepairedOrder repaired_order(const SchedulingProblem& problem, const MaterializedSchedule& best);
// The events of the repairs behind `repaired`, as `repair_order` logs them.
void log_repaired_order(const RepairedOrder& repaired, std::size_t transfers);

std::vector<std::size_t> repair_order(const SchedulingProblem& problem, const MaterializedSchedule& best);

}  // namespace zur_codegen::exchange::order
