/*
 * Works in two passes, because whether a tile is named only once is known after every transfer has
 * been counted.
 */
#include "zur-codegen/exchange/receive_configuration.hpp"

namespace zur_codegen::exchange {

std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  ReceiveConfiguration configuration{std::vector<std::uint64_t>(tile_count, 0),
                                     std::vector<std::uint32_t>(tile_count, 0)};
  for (const PendingTransfer& transfer : transfers) {
    for (const TransferDestination& destination : transfer.destinations) {
      // Must come before the tile is used as an index.
      if (destination.tile >= tile_count) return std::unexpected(ExchangeLoweringError::invalid_destination());
      ++configuration.receive_counts[destination.tile];
    }
  }
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.destinations.size() != 1) continue;
    const TransferDestination& only = transfer.destinations.front();
    // Two single-destination transfers to tile 5 give it a count of 2, so its base stays 0.
    if (configuration.receive_counts[only.tile] == 1) configuration.receive_bases[only.tile] = only.address;
  }
  return configuration;
}

}  // namespace zur_codegen::exchange
