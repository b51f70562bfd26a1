// Improves a phase's greedy schedule with alternative placement orders: the
// point-to-point matching waves once, then critical-neighbourhood repairs
// for as long as each shortens the horizon. A candidate replaces the best
// schedule only when it is strictly shorter, so ties keep the earlier road.
#pragma once

#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/optimized_schedule.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// Never fails: a candidate order that cannot be placed or encoded is simply
// not taken, and the best schedule so far is returned.
OptimizedSchedule improve_pending_schedule(const zur_exchange::Topology& topology, const SchedulingProblem& problem,
                                           const ReceiveConfiguration& receive, MaterializedSchedule greedy);

}  // namespace zur_codegen::exchange
