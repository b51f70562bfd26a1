// Which transfers a repair should favour: the chain of transfers that set
// the best schedule's length, widened on every tile it touches to the
// transfers placed near a chain member there.
#pragma once

#include <vector>

#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace zur_codegen::exchange::order {

// One flag per transfer. The chain starts at the placed transfer that ends
// last (the higher index among equal ends) and follows each placement's
// predecessor until one is missing, unplaced or already on the chain. Then
// on every tile, with its m transfers listed in best order (once per
// endpoint occurrence) and r the integer square root of m, the r transfers
// on either side of each chain member are added.
std::vector<bool> repair_neighborhood(const SchedulingProblem& problem, const MaterializedSchedule& best);

}  // namespace zur_codegen::exchange::order
