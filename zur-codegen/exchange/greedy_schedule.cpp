#include "zur-codegen/exchange/greedy_schedule.hpp"

#include <chrono>
#include <vector>

#include "zur-codegen/exchange/transfer_scheduler.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::exchange {

namespace {

constexpr std::string_view kTarget = "zur_codegen::exchange";

}  // namespace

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
  if (!encoded.error().is_schedule("SENDPICP instruction alignment")) {
    return std::unexpected(ExchangeLoweringError::exchange(encoded.error()));
  }

  using zur_common::log::field;
  const std::size_t transfers = problem.transfers.size();
  ZUR_LOG(Info, kTarget, "retrying exchange schedule with incremental instruction-alignment validation",
          field("transfers", transfers));
  const auto started = std::chrono::steady_clock::now();
  auto retried = materialize_greedy_schedule_impl(topology, problem, receive_bases, receive_counts, priority, true);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ZUR_LOG(Info, kTarget, "finished incremental instruction-alignment validation", field("transfers", transfers),
          field("elapsed_ms", static_cast<std::uint64_t>(elapsed.count())), field("success", retried.has_value()));
  return retried;
}

}  // namespace zur_codegen::exchange
