/*
 * Writes a phase and its transfers as debug text; a transfer shows the window address in place of
 * the host offset that a pending transfer shows.
 */
#include "zur-codegen/host/phase.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::host {

void write_debug(zur_common::DebugWriter& w, const Transfer& transfer) {
  w.record("Transfer")
      .field("staged", transfer.staged)
      .field("destination", transfer.destination)
      .field("address", transfer.address)
      .field("host_address", transfer.host_address)
      .field("length", transfer.length)
      .field("tile", transfer.tile)
      .field("direction", transfer.direction)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const Phase& phase) {
  w.record("Phase").field("transfers", phase.transfers).finish();
}

}  // namespace zur_codegen::host
