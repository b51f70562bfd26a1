/*
 * Derives the receive configuration from the transfers, optimises the phase with it, and bundles
 * list, configuration and result into one value. The first step that fails ends the work, and its
 * error is passed on.
 */
#include "zur-codegen/exchange/optimize_owned_pending.hpp"

#include <utility>

#include "zur-codegen/exchange/optimize_pending_schedule.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"

namespace zur_codegen::exchange {

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const zur_exchange::Topology& topology,
                                                                            std::vector<PendingTransfer> transfers,
                                                                            std::uint16_t tile_count,
                                                                            std::uint32_t stream_words) {
  auto receive = receive_configuration(transfers, tile_count);
  if (!receive) return std::unexpected(std::move(receive.error()));
  // Reads the transfers and the configuration from the locals, so both may be moved into the
  // result only after this call has returned. The placed order and activities refer to transfers
  // by index, so the list must keep its order.
  auto optimized = optimize_pending_schedule(topology, transfers, *receive, tile_count, stream_words);
  if (!optimized) return std::unexpected(std::move(optimized.error()));
  return ScheduledPending{std::move(transfers),
                          std::move(*receive),
                          std::move(optimized->schedule),
                          optimized->selected_kind,
                          optimized->neighborhood_improvements,
                          optimized->initial_horizon,
                          optimized->endpoint_lower_bound};
}

}  // namespace zur_codegen::exchange
