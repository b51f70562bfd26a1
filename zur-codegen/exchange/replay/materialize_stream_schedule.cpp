/*
 * Fixes the transfer order first and then places it, handing the choice between one placement and
 * two to the retry helper.
 */
#include "zur-codegen/exchange/replay/materialize_stream_schedule.hpp"

#include <cstddef>
#include <vector>

#include "zur-codegen/exchange/instruction_alignment_retry.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/replay/stream_wave_order.hpp"

namespace zur_codegen::exchange::replay {

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t stream_words, bool balance) {
  // Computed once and captured by reference, so a second placement uses the very same order and
  // differs only in how it validates.
  const std::vector<std::size_t> order = stream_wave_order(problem, stream_words, balance);
  const auto place = [&](bool incremental, std::stop_token stop) {
    return materialize_schedule_order(topology, problem, receive_bases, receive_counts, order, incremental, stop);
  };
  // The first attempt gets a default stop token, which can never request a stop; the incremental
  // one passes on the token the helper supplies.
  return place_with_incremental_retry(
      problem.transfers.size(), [&] { return DeferredPlacement{place(false, {})}; },
      [&](std::stop_token stop) { return place(true, stop); });
}

}  // namespace zur_codegen::exchange::replay
