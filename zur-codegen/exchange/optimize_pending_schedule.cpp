/*
 * Builds the scheduling problem once, then follows one of two exclusive roads chosen by the stream
 * word count. The stream road wraps its schedule directly; the other makes a greedy schedule and
 * hands it over for improvement.
 */
#include "zur-codegen/exchange/optimize_pending_schedule.hpp"

#include <utility>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/improve_pending_schedule.hpp"
#include "zur-codegen/exchange/replay/materialize_stream_schedule.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace zur_codegen::exchange {

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const zur_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::uint32_t stream_words) {
  const SchedulingProblem problem(transfers, tile_count);
  if (stream_words != 0) {
    // The stream schedule is taken as it is: no greedy schedule, no search.
    auto streams = replay::materialize_stream_schedule(topology, problem, receive.receive_bases,
                                                       receive.receive_counts, stream_words, true);
    if (!streams) return std::unexpected(std::move(streams.error()));
    // Read before the schedule is moved: braced initialisers are evaluated from left to right, so
    // the move into the first field happens ahead of the later ones.
    const std::uint32_t horizon = streams->horizon;
    return OptimizedSchedule{std::move(*streams), kBalancedCompactStreamsSchedule, 0, horizon,
                             endpoint_work_lower_bound(transfers, tile_count)};
  }
  auto greedy =
      materialize_greedy_schedule_with_priority(topology, problem, receive.receive_bases, receive.receive_counts, 0);
  if (!greedy) return std::unexpected(std::move(greedy.error()));
  // The greedy schedule is given away by move, and the outcome of the improvement, error or not,
  // is returned as it comes.
  return improve_pending_schedule(topology, problem, receive, std::move(*greedy));
}

}  // namespace zur_codegen::exchange
