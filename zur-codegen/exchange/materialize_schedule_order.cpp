/*
 * Places transfers one by one in a given order and encodes the result. Each transfer may start no
 * earlier than the latest end among its predecessors, so the loop keeps the end of each placed
 * transfer for those that follow. A bad order, a stop request or a failed placement returns at
 * once, without a partial schedule.
 */
#include "zur-codegen/exchange/materialize_schedule_order.hpp"

#include <algorithm>
#include <vector>

#include "zur-codegen/exchange/placement_progress.hpp"

namespace zur_codegen::exchange {

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::span<const std::size_t> order, bool incremental, std::stop_token stop) {
  const std::size_t count = problem.transfers.size();
  // Equal length, together with the range and duplicate checks in the loop, makes the order a full
  // permutation.
  if (order.size() != count) return std::unexpected(ExchangeLoweringError::overflow());
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  std::vector<LastTransfers> last(problem.tile_count);
  std::vector<bool> placed(count, false);
  std::vector<std::uint32_t> ends(count, 0);

  for (std::size_t k : order) {
    if (stop.stop_requested() || PlacementProgress::stop_requested()) {
      return std::unexpected(ExchangeLoweringError::stopped());
    }
    // A lambda, so that `predecessors[k]` is read only after the condition below has found `k` in
    // range.
    const auto ready = [&] {
      return std::all_of(problem.predecessors[k].begin(), problem.predecessors[k].end(),
                         [&](std::size_t p) { return placed[p]; });
    };
    if (k >= count || placed[k] || !ready()) {
      return std::unexpected(ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
    }
    // Predecessors ending at 40 and 55 give 55; without predecessors the limit stays 0.
    std::uint32_t not_before = 0;
    for (std::size_t p : problem.predecessors[k]) not_before = std::max(not_before, ends[p]);
    const auto end = schedule.append(topology, problem.transfers, receive_bases, receive_counts, k, not_before,
                                     incremental, last);
    if (!end) return std::unexpected(end.error());
    placed[k] = true;
    ends[k] = *end;
  }

  schedule.finish_horizon();
  // Wrapped as `Exchange`, the form in which the alignment retry recognises an encoder failure.
  if (auto encoded = schedule.builder.finish(); !encoded) {
    return std::unexpected(ExchangeLoweringError::exchange(encoded.error()));
  }
  return schedule;
}

}  // namespace zur_codegen::exchange
