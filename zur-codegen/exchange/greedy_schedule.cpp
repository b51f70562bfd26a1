#include "zur-codegen/exchange/greedy_schedule.hpp"

#include <vector>

#include "zur-codegen/exchange/instruction_alignment_retry.hpp"
#include "zur-codegen/exchange/transfer_scheduler.hpp"

namespace zur_codegen::exchange {

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority, bool incremental) {
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  TransferScheduler scheduler(problem, priority);
  std::vector<LastTransfers> last(problem.tile_count);
  while (const auto taken = scheduler.take(schedule)) {
    const auto end = schedule.append(topology, problem.transfers, receive_bases, receive_counts, taken->transfer,
                                     scheduler.release(taken->transfer), incremental, last);
    if (!end) return std::unexpected(end.error());
    scheduler.placed(*taken, *end);
  }
  schedule.finish_horizon();
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_with_priority(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority) {
  auto schedule = materialize_greedy_schedule_impl(topology, problem, receive_bases, receive_counts, priority, false);
  if (!schedule) return schedule;
  const auto encoded = schedule->builder.finish();
  if (encoded) return schedule;
  // Only an encoding failure is retried; the rebuilt schedule is not encoded
  // again here.
  return retry_with_incremental_validation(
      std::unexpected(ExchangeLoweringError::exchange(encoded.error())), problem.transfers.size(), [&] {
        return materialize_greedy_schedule_impl(topology, problem, receive_bases, receive_counts, priority, true);
      });
}

}  // namespace zur_codegen::exchange
