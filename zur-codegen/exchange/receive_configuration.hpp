// How often each tile of a phase is written to, and the receive base of a
// tile whose only incoming entry is a single-destination transfer (the
// address a point-to-point receive lands at). Every placement of a schedule
// needs both.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange {

struct ReceiveConfiguration {
  // Per tile: the destination entries that name it.
  std::vector<std::uint64_t> receive_counts;
  // Per tile: the destination address when the tile is named once, by a
  // transfer with one destination; 0 otherwise.
  std::vector<std::uint32_t> receive_bases;

  friend bool operator==(const ReceiveConfiguration&, const ReceiveConfiguration&) = default;
};

// InvalidDestination for the first destination tile at or above `tile_count`.
std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace zur_codegen::exchange
