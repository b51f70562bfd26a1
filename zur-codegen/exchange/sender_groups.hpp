// The sends of every tile, as the outgoing-base choice weighs them: per
// tile, every transfer the tile sends (in transfer order) with the number
// of address words its send group holds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/repeat_outgoing_bases.hpp"

namespace zur_codegen::exchange {

// One list per tile below `tile_count`; the entries point into `transfers`,
// which must outlive them. `weights` has one entry per transfer.
std::vector<std::vector<SenderGroupEntry>> sender_groups(std::span<const PendingTransfer> transfers,
                                                         std::span<const std::uint64_t> weights,
                                                         std::uint16_t tile_count);

}  // namespace zur_codegen::exchange
