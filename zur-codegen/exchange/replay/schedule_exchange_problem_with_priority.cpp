/*
 * Runs one phase's transfers through the strategy picked by number. The entry point builds a
 * topology from the leading physical tile ids, turns the problem into pending transfers, and
 * derives the receive configuration and the scheduling problem from those, so the steps cannot be
 * reordered. `schedule_with_strategy` then either improves a greedy schedule or places compact
 * streams, and the result is packed into a run. A failing stage ends the run at once with an
 * error.
 */
#include "zur-codegen/exchange/replay/schedule_exchange_problem_with_priority.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/improve_pending_schedule.hpp"
#include "zur-codegen/exchange/pending_from_problem.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/replay/finish_exchange_run.hpp"
#include "zur-codegen/exchange/replay/materialize_stream_schedule.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange::replay {
namespace {

// Strategies from here on place compact streams.
constexpr std::uint32_t kFirstStreamStrategy = 5;
constexpr std::uint32_t kBalancedStreamStrategy = 6;

}  // namespace

std::expected<OptimizedSchedule, ExchangeLoweringError> schedule_with_strategy(
    const zur_exchange::Topology& topology, const SchedulingProblem& scheduling, const ReceiveConfiguration& receive,
    std::uint32_t strategy, std::uint32_t stream_words) {
  // The number doubles as the greedy priority rule, so 0 to 4 are passed on unchanged.
  // `stream_words` plays no part on this path, which is why 0 is accepted here and refused below.
  if (strategy < kFirstStreamStrategy) {
    auto greedy = materialize_greedy_schedule_with_priority(topology, scheduling, receive.receive_bases,
                                                            receive.receive_counts, strategy);
    if (!greedy) return std::unexpected(std::move(greedy.error()));
    return improve_pending_schedule(topology, scheduling, receive, std::move(*greedy));
  }
  // A transfer's chunk index is a division by this count, so zero becomes an ordinary error before
  // any stream is built.
  if (stream_words == 0) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot("stream wave size must be nonzero"));
  }
  auto streams = materialize_stream_schedule(topology, scheduling, receive.receive_bases, receive.receive_counts,
                                             stream_words, strategy == kBalancedStreamStrategy);
  if (!streams) return std::unexpected(std::move(streams.error()));
  // Copied out first: the braced initializer below is evaluated left to right, and its first
  // element already moves `*streams` away.
  const std::uint32_t horizon = streams->horizon;
  return OptimizedSchedule{std::move(*streams), kCompactStreamsSchedule, 0, horizon,
                           endpoint_work_lower_bound(scheduling.transfers, scheduling.tile_count)};
}

std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem_with_priority(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, std::uint32_t strategy,
    std::uint32_t stream_words) {
  const zur_exchange::Topology z600 = zur_exchange::Topology::z600();
  // The upper bound also keeps `first(tile_count)` below within the id list, since asking for more
  // elements than there are is undefined.
  if (tile_count == 0 || tile_count > z600.tile_count()) {
    return std::unexpected(
        ExchangeLoweringError::invalid_snapshot(fmt::format("tile count {} is outside the Z600 topology", tile_count)));
  }
  const auto leading = z600.physical_ids().first(tile_count);
  auto topology = zur_exchange::Topology::create(std::vector<std::uint16_t>(leading.begin(), leading.end()));
  if (!topology) return std::unexpected(ExchangeLoweringError::exchange(topology.error()));

  const auto transfers = pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(transfers.error());
  auto receive = receive_configuration(*transfers, tile_count);
  if (!receive) return std::unexpected(std::move(receive.error()));
  const SchedulingProblem scheduling(*transfers, tile_count);

  auto optimized = schedule_with_strategy(*topology, scheduling, *receive, strategy, stream_words);
  if (!optimized) return std::unexpected(std::move(optimized.error()));
  // The receive bases can be given away here because the strategy, which borrows them by const
  // reference, has finished.
  return finish_exchange_run(tile_count, problem.phase, std::move(receive->receive_bases), std::move(*optimized));
}

}  // namespace zur_codegen::exchange::replay
