// A digest of a phase's shape without any address: tile count, and per
// transfer its source tile, word count, number of source addresses and its
// destination tiles. Two placements of one phase share it, so a stored
// recipe is only tried on a phase it may fit.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange::reuse {

// SipHash-1-3 with zero keys over, little-endian: the tile count (16-bit),
// the transfer count (64-bit), then per transfer its source tile (16-bit),
// words (32-bit), source address count (64-bit), destination count (64-bit)
// and each destination tile (16-bit).
std::uint64_t schedule_fingerprint(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

}  // namespace zur_codegen::exchange::reuse
