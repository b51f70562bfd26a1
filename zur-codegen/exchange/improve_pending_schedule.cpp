#include "zur-codegen/exchange/improve_pending_schedule.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/order/repair_order.hpp"
#include "zur-codegen/exchange/order/point_to_point_matching_wave_order.hpp"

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

}  // namespace

OptimizedSchedule improve_pending_schedule(const zur_exchange::Topology& topology, const SchedulingProblem& problem,
                                           const ReceiveConfiguration& receive, MaterializedSchedule greedy) {
  const std::uint32_t initial_horizon = greedy.horizon;
  OptimizedSchedule best{std::move(greedy), kFullDuplexSchedule, 0, initial_horizon,
                         endpoint_work_lower_bound(problem.transfers, problem.tile_count)};

  if (const auto waves = order::point_to_point_matching_wave_order(problem, best.schedule.order)) {
    auto candidate = place_candidate(topology, problem, receive, *waves);
    if (candidate && candidate->horizon < best.schedule.horizon) {
      best.schedule = std::move(*candidate);
      best.selected_kind = kMatchingWavesSchedule;
    }
  }

  // Each accepted repair starts the next from the new best; the first that
  // proposes the same order, cannot be placed or is not shorter ends it.
  for (;;) {
    const std::vector<std::size_t> repaired = order::repair_order(problem, best.schedule);
    if (repaired == best.schedule.order) break;
    auto candidate = place_candidate(topology, problem, receive, repaired);
    if (!candidate || candidate->horizon >= best.schedule.horizon) break;
    best.schedule = std::move(*candidate);
    best.selected_kind = kCriticalNeighborhoodSchedule;
    ++best.neighborhood_improvements;
  }
  return best;
}

}  // namespace zur_codegen::exchange
