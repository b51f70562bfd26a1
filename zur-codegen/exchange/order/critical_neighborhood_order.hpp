// A new placement order for one phase, proposed from its current best
// schedule: the chain of transfers that set the best schedule's length is
// widened into a neighbourhood of transfers on the same tiles, and a fast
// list-scheduling simulation over all transfers, which models only when
// tiles are free and how many words they move, prefers neighbourhood
// transfers, transfers that continue a tile's received address range and
// transfers on heavily loaded tiles. The order is only a proposal: the
// caller places it for real and keeps it only when it is shorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace zur_codegen::exchange::order {

// Every transfer index once, each after its predecessors. In broader repair
// (`local` false) the earliest start dominates and the queue work is
// bounded: past max(65,536, 8 n) pops for n transfers it gives up and
// returns none. In local repair transfers stay within blocks of about √n
// positions of the best order; it is unbounded and always returns an order.
// With fewer than two transfers or two neighbourhood transfers, and when
// the simulation reaches a 32-bit limit, the best order itself comes back.
// Logs the debug events "broader exchange repair reached its queue-work
// budget" and "finished exchange repair ordering" as the repair ends.
std::optional<std::vector<std::size_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                    const MaterializedSchedule& best, bool local);

// How a repair ended: before its queue ran (one transfer, a neighbourhood of
// fewer than two, or a 32-bit limit of the simulation), with its queue
// empty, past the broader repair's budget, or asked to stop.
enum class RepairEnd : std::uint8_t { Early, Finished, BudgetReached, Stopped };

struct RepairOutcome {
  // None past the budget or when stopped.
  std::optional<std::vector<std::size_t>> order;
  // Queue pops.
  std::uint64_t visits = 0;
  RepairEnd end = RepairEnd::Early;
};

// `critical_neighborhood_order` without its events, for a caller that logs
// them only for the repair it keeps (`log_repair_outcome`). A repair asked
// to stop gives up within a few thousand pops.
RepairOutcome critical_neighborhood_outcome(const SchedulingProblem& problem, const MaterializedSchedule& best,
                                            bool local, std::stop_token stop = {});
void log_repair_outcome(const RepairOutcome& outcome, std::size_t transfers, bool local);

}  // namespace zur_codegen::exchange::order
