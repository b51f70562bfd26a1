/*
 * Places a phase's transfers in three layers. The innermost runs the list scheduler once, the
 * middle one repeats that run with another key refresh when the first gives up, and the outermost
 * checks that the result can be encoded and hands over to incremental placement when needed.
 * Giving up is an empty optional inside a successful result, which keeps it apart from a real
 * error.
 */
#include "zur-codegen/exchange/greedy_schedule.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/instruction_alignment_retry.hpp"
#include "zur-codegen/exchange/placement_progress.hpp"
#include "zur-codegen/exchange/transfer_scheduler.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::exchange {

namespace {

constexpr std::string_view kGreedyTarget = "zur_codegen::exchange";

}  // namespace

std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> materialize_greedy_schedule_refreshed(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority, bool incremental, KeyRefresh key_refresh, std::stop_token stop) {
  // The schedule, the scheduler and the last transfers per tile belong to this run alone, so a
  // repeated run starts from nothing.
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  TransferScheduler scheduler(problem, priority, key_refresh);
  std::vector<LastTransfers> last(problem.tile_count);
  // Each round has a fixed order: the scheduler picks a transfer, the schedule places it no
  // earlier than its release, and the scheduler is told the end. `placed` reads the schedule, so
  // it must come after `append`.
  while (const auto taken = scheduler.take(schedule)) {
    // A stop can come from the caller's token or from `PlacementProgress`; both are checked before
    // each placement and give the same error.
    if (stop.stop_requested() || PlacementProgress::stop_requested()) {
      return std::unexpected(ExchangeLoweringError::stopped());
    }
    const auto end = schedule.append(topology, problem.transfers, receive_bases, receive_counts, taken->transfer,
                                     scheduler.release(taken->transfer), incremental, last);
    if (!end) return std::unexpected(end.error());
    // A refusal abandons the run, and the partly filled schedule is dropped with it.
    if (!scheduler.placed(*taken, *end, schedule)) return std::nullopt;
  }
  schedule.finish_horizon();
  return std::optional<MaterializedSchedule>(std::move(schedule));
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority, bool incremental, std::stop_token stop) {
  auto by_tile = materialize_greedy_schedule_refreshed(topology, problem, receive_bases, receive_counts, priority,
                                                       incremental, KeyRefresh::ByTile, stop);
  if (!by_tile) return std::unexpected(by_tile.error());
  // The first dereference opens the result and the second the optional, which is empty when the
  // run gave up.
  if (*by_tile) return std::move(**by_tile);
  ZUR_LOG(Debug, kGreedyTarget, "an endpoint became free earlier; placing again with keys refreshed at the top",
          zur_common::log::field("transfers", problem.transfers.size()));
  auto at_top = materialize_greedy_schedule_refreshed(topology, problem, receive_bases, receive_counts, priority,
                                                      incremental, KeyRefresh::AtTop, stop);
  if (!at_top) return std::unexpected(at_top.error());
  // Guards the dereference below, which would otherwise read an empty optional.
  ZUR_ASSERT(at_top->has_value(), "refreshing keys at the top never gives up");
  return std::move(**at_top);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_with_priority(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority) {
  // The flag is false when placing itself failed and true once encoding was tried, whether or not
  // it succeeded. This run gets no stop token, so only `PlacementProgress` can end it early.
  const auto deferred = [&]() -> DeferredPlacement {
    auto schedule = materialize_greedy_schedule_impl(topology, problem, receive_bases, receive_counts, priority, false);
    // Only an encoding failure is retried.
    if (!schedule) return {std::move(schedule), false};
    // Encoding serves as a check only: the encoded programs are dropped and the schedule is
    // returned.
    const auto encoded = schedule->builder.finish();
    if (encoded) return {std::move(schedule), true};
    return {std::unexpected(ExchangeLoweringError::exchange(encoded.error())), true};
  };
  // The rebuilt schedule is not encoded again here.
  return place_with_incremental_retry(problem.transfers.size(), deferred, [&](std::stop_token stop) {
    return materialize_greedy_schedule_impl(topology, problem, receive_bases, receive_counts, priority, true, stop);
  });
}

}  // namespace zur_codegen::exchange
