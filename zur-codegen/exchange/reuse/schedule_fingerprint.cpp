/*
 * Feeds every field that counts to one hasher in a fixed order, so the same transfers listed in
 * another order generally give another digest. Neither addresses nor transfer widths enter it.
 */
#include "zur-codegen/exchange/reuse/schedule_fingerprint.hpp"

#include "zur-common/siphash.hpp"

namespace zur_codegen::exchange::reuse {

std::uint64_t schedule_fingerprint(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  zur_common::SipHasher13 hasher(0, 0);
  hasher.write_le(tile_count);
  hasher.write_le(static_cast<std::uint64_t>(transfers.size()));
  for (const PendingTransfer& transfer : transfers) {
    hasher.write_le(transfer.source_tile);
    hasher.write_le(transfer.words);
    hasher.write_le(static_cast<std::uint64_t>(transfer.source_addresses.size()));
    // Writing the count ahead of the tiles keeps the end of one destination list from being read
    // as the start of the next transfer.
    hasher.write_le(static_cast<std::uint64_t>(transfer.destinations.size()));
    for (const TransferDestination& destination : transfer.destinations) hasher.write_le(destination.tile);
  }
  return hasher.finish();
}

}  // namespace zur_codegen::exchange::reuse
