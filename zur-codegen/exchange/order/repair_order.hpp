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
#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace zur_codegen::exchange::order {

std::vector<std::size_t> repair_order(const SchedulingProblem& problem, const MaterializedSchedule& best);

}  // namespace zur_codegen::exchange::order
