/*
 * Writes chunks and their direction as debug text, with the fields in declaration order.
 */
#include "zur-codegen/host/pending_transfer.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::host {

// Tests for one value only, so a third direction would print as TileToHost until it gets its own
// case.
void write_debug(zur_common::DebugWriter& w, Direction direction) {
  w.unit(direction == Direction::HostToTile ? "HostToTile" : "TileToHost");
}

void write_debug(zur_common::DebugWriter& w, const PendingTransfer& transfer) {
  w.record("PendingTransfer")
      .field("staged", transfer.staged)
      .field("destination", transfer.destination)
      .field("address", transfer.address)
      .field("length", transfer.length)
      .field("tile", transfer.tile)
      .field("direction", transfer.direction)
      .field("host_offset", transfer.host_offset)
      .finish();
}

}  // namespace zur_codegen::host
