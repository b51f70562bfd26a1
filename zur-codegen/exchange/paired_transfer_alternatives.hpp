// Which transfers of a phase could move as 64-bit paired items instead: the
// receivers must come as complete physical tile pairs at 8-aligned
// addresses, the payload an even number of words from 8-aligned sources,
// and the sender's pair partner a tile of the program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// One entry per transfer, in order: its Paired64 copy (destinations ordered
// by physical pair, each pair in the transfer's own order), or nothing when
// it has no paired form. Fails only for a sending or receiving tile the
// topology lacks.
std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const zur_exchange::Topology& topology, std::uint16_t tile_count);

// Each alternative where present, else a copy of the ordinary transfer.
std::vector<PendingTransfer> paired_transfer_list(std::span<const PendingTransfer> transfers,
                                                  std::span<const std::optional<PendingTransfer>> alternatives);

}  // namespace zur_codegen::exchange
