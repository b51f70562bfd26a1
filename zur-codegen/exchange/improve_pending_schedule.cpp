#include "zur-codegen/exchange/improve_pending_schedule.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/order/repair_order.hpp"
#include "zur-codegen/exchange/order/point_to_point_matching_wave_order.hpp"
#include "zur-codegen/exchange/phase_alternative.hpp"

namespace zur_codegen::exchange {
namespace {

// Places a candidate order; a candidate that cannot be placed or encoded
// is simply not one (the alignment failure is not retried here).
std::optional<MaterializedSchedule> place_candidate(const zur_exchange::Topology& topology,
                                                    const SchedulingProblem& problem,
                                                    const ReceiveConfiguration& receive,
                                                    const std::vector<std::size_t>& order) {
  auto schedule =
      materialize_schedule_order(topology, problem, receive.receive_bases, receive.receive_counts, order, false);
  if (!schedule) return std::nullopt;
  return std::move(*schedule);
}

// One critical-neighbourhood step from a best schedule: the repaired order
// and, when it differs from the best one's, its placement.
struct RepairStep {
  order::RepairedOrder repaired;
  std::optional<MaterializedSchedule> candidate;
};

RepairStep repair_step(const zur_exchange::Topology& topology, const SchedulingProblem& problem,
                       const ReceiveConfiguration& receive, const MaterializedSchedule& best) {
  RepairStep step{order::repaired_order(problem, best), std::nullopt};
  if (step.repaired.order != best.order) {
    step.candidate = place_candidate(topology, problem, receive, step.repaired.order);
  }
  return step;
}

// The first repair step from the greedy schedule is taken on beside the
// matching-waves candidate, before it is known that the waves do not replace
// the greedy schedule (which they seldom do), on phases of more than
// `kBesideTransfers` and at most this many transfers: the step holds a second
// placed schedule, and above this its memory weighs more than the wall time.
constexpr std::size_t kMostTransfersRepairedAhead = 100000;

bool repair_ahead(std::size_t transfers) {
  return transfers > kBesideTransfers && transfers <= kMostTransfersRepairedAhead;
}

}  // namespace

OptimizedSchedule improve_pending_schedule(const zur_exchange::Topology& topology, const SchedulingProblem& problem,
                                           const ReceiveConfiguration& receive, MaterializedSchedule greedy) {
  const std::uint32_t initial_horizon = greedy.horizon;
  OptimizedSchedule best{std::move(greedy), kFullDuplexSchedule, 0, initial_horizon,
                         endpoint_work_lower_bound(problem.transfers, problem.tile_count)};
  const std::size_t transfers = problem.transfers.size();

  // The first repair step, when it was made beside the matching-waves
  // candidate; its events are logged only once it is used.
  std::optional<RepairStep> ahead;
  if (const auto waves = order::point_to_point_matching_wave_order(problem, best.schedule.order)) {
    auto first_repair = phase_alternative(repair_ahead(transfers), [&](std::stop_token) {
      return repair_step(topology, problem, receive, best.schedule);
    });
    auto candidate = place_candidate(topology, problem, receive, *waves);
    if (candidate && candidate->horizon < best.schedule.horizon) {
      first_repair.drop();
      best.schedule = std::move(*candidate);
      best.selected_kind = kMatchingWavesSchedule;
    } else {
      candidate.reset();
      ahead = first_repair.take();
    }
  }

  // Each accepted repair starts the next from the new best; the first that
  // proposes the same order, cannot be placed or is not shorter ends it.
  for (;;) {
    RepairStep step = ahead ? std::move(*ahead) : repair_step(topology, problem, receive, best.schedule);
    ahead.reset();
    order::log_repaired_order(step.repaired, transfers);
    if (step.repaired.order == best.schedule.order) break;
    if (!step.candidate || step.candidate->horizon >= best.schedule.horizon) break;
    best.schedule = std::move(*step.candidate);
    best.selected_kind = kCriticalNeighborhoodSchedule;
    ++best.neighborhood_improvements;
  }
  return best;
}

}  // namespace zur_codegen::exchange
