/*
 * Puts a tile back to its newly built state, field by field, and writes a tile fault as a named
 * record for debug output.
 */
#include "zur-sim/device/tile.hpp"

namespace zur_sim::device {

// A field added to `Tile` must be reset here too, or its value outlives the reset.
void Tile::clear() {
  debug = TileDebug{};
  memory.clear();
  cycles = 0;
  run = TileRun::Idle;
  barriers_passed = 0;
  barriers_to_skip = 0;
  arrival_cycle = 0;
  barrier_code = 0;
  instructions_since_barrier = 0;
  exchange_csr = {};
  new_faults.clear();
  newly_parked = false;
  barrier_code = 0;
  host = host_link::TileHostLink{};
}

void write_debug(zur_common::DebugWriter& w, const TileFault& f) {
  w.record("TileFault")
      .field("tile", f.tile)
      .field("exception", f.exception)
      .field("program_counter", f.program_counter)
      .field("reason", f.reason)
      .finish();
}

}  // namespace zur_sim::device
