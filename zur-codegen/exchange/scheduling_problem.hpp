// The read-only description of one phase's scheduling task that every
// scheduling strategy shares: the transfers in preparation order (an index
// is a transfer's identity), the tile count, the order that memory imposes
// between transfers, and each tile's total endpoint work. Every edge runs
// from a lower to a higher index, so preparation order is always a valid
// placement order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange {

// Cycles a transfer occupies each of its endpoints: its words, halved for a
// Paired64 transfer with an even word count.
std::uint32_t transfer_cycles(const PendingTransfer& transfer);

struct SchedulingProblem {
  // Borrowed: the problem lives no longer than the caller's transfer list.
  std::span<const PendingTransfer> transfers;
  // Every tile a transfer names is below it.
  std::uint16_t tile_count = 0;
  // Per transfer, ascending and unique: a pair of transfers is ordered when
  // their byte ranges on one tile overlap and at least one of the two
  // accesses writes.
  std::vector<std::vector<std::size_t>> predecessors;
  std::vector<std::vector<std::size_t>> successors;
  // Per tile, `transfer_cycles` of every endpoint occurrence of the tile
  // (source, paired partner, each destination entry).
  std::vector<std::uint64_t> tile_load;

  SchedulingProblem(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);
};

}  // namespace zur_codegen::exchange
