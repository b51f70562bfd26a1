/*
 * Deals a flat list of chunks into rounds in which each tile with chunks left moves one. batch
 * first groups the chunks by tile and notes the longest group, which is the number of rounds. It
 * then walks the rounds, writing a host slice and a transfer side by side for each chunk, and
 * closes each round with the slice count so far.
 */
#include "zur-codegen/host/batch.hpp"

#include <algorithm>

#include "zur-codegen/host/host_addresses.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::host {

namespace {


// The largest window index a host slice's page offset may carry.
constexpr std::uint32_t kMaxWindowIndex = 0xFFFFF;

// The chunks are borrowed pointers into the caller's span, not copies.
struct TileChunks {
  std::uint32_t window = 0;
  std::vector<const PendingTransfer*> chunks;
};

}  // namespace

std::expected<BatchedTransfers, HostPlanError> batch(std::span<const PendingTransfer> chunks,
                                                         const std::map<std::uint16_t, std::uint32_t>& windows) {
  // Ascending physical id, each tile's chunks in collection order.
  std::map<std::uint16_t, TileChunks> by_tile;
  std::size_t rounds = 0;
  for (const PendingTransfer& chunk : chunks) {
    auto [entry, fresh] = by_tile.try_emplace(chunk.tile);
    if (fresh) {
      const auto window = windows.find(chunk.tile);
      ZUR_ASSERT(window != windows.end(), "every tile with chunks has a host window");
      entry->second.window = window->second;
    }
    entry->second.chunks.push_back(&chunk);
    rounds = std::max(rounds, entry->second.chunks.size());
  }

  BatchedTransfers out;
  out.phases.reserve(rounds);
  out.slices.reserve(chunks.size());
  out.batch_ends.reserve(rounds);
  for (std::size_t round = 0; round < rounds; ++round) {
    Phase phase;
    // If tile 3 has chunks A and B and tile 7 has C, round 0 moves A and C, round 1 moves B, and
    // batch_ends is [2, 3].
    for (const auto& [tile, entry] : by_tile) {
      if (round >= entry.chunks.size()) continue;
      const PendingTransfer& chunk = *entry.chunks[round];
      // The bound must come before the multiplication below, which has no overflow check of its
      // own.
      if (entry.window > kMaxWindowIndex) {
        return std::unexpected(HostPlanError::invalid("host page offset overflow"));
      }
      const std::uint32_t page_offset = WINDOW_BYTES * entry.window;
      // The transfer's host address lies one window above the slice's page offset: window 2 gives
      // offset 2 * WINDOW_BYTES and address 3 * WINDOW_BYTES.
      const auto host_address = zur_common::checked_add(page_offset, WINDOW_BYTES);
      if (!host_address) return std::unexpected(HostPlanError::invalid("host exchange offset overflow"));
      out.slices.push_back(zur_package::HostSlice{WINDOW_PAGE, page_offset, chunk.host_offset, chunk.length});
      phase.transfers.push_back(Transfer{
          .staged = chunk.staged,
          .destination = chunk.destination,
          .address = chunk.address,
          .host_address = *host_address,
          .length = chunk.length,
          .tile = chunk.tile,
          .direction = chunk.direction,
      });
    }
    const auto end = zur_common::checked_cast<std::uint32_t>(out.slices.size());
    if (!end) return std::unexpected(HostPlanError::integer_conversion());
    out.batch_ends.push_back(*end);
    out.phases.push_back(std::move(phase));
  }
  return out;
}

}  // namespace zur_codegen::host
