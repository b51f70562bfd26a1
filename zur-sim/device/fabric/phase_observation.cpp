/*
 * Records receive writes as runs, so a long contiguous delivery takes a single entry.
 */
#include "zur-sim/device/fabric/phase_observation.hpp"

namespace zur_sim::device::fabric {

void observe_write(TileObservation& tile, std::uint32_t cycle, std::uint32_t address, std::uint32_t items,
                   std::uint32_t item_bytes) {
  if (items == 0) return;
  if (!tile.writes.empty()) {
    ObservedWrites& last = tile.writes.back();
    // Only the latest run can grow: 4 items of 4 bytes from cycle 10 at 0x100 are continued by a
    // write in cycle 14 at 0x110.
    if (last.item_bytes == item_bytes && last.first_cycle + last.items == cycle &&
        last.address + last.items * last.item_bytes == address) {
      last.items += items;
      return;
    }
  }
  tile.writes.push_back(ObservedWrites{cycle, address, items, item_bytes});
}

}  // namespace zur_sim::device::fabric
