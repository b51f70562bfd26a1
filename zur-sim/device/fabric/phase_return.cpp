/*
 * Ends a tile's phase by moving its cycle count on by the phase's length, then branching through
 * m[10] or raising a fault for a bad target.
 */
#include "zur-sim/device/fabric/phase_return.hpp"

#include "zur-driver/tile_exception.hpp"
#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device::fabric {

void return_from_phase(Tile& tile, std::uint16_t id, std::uint32_t return_pc, std::uint32_t return_cycle) {
  // Added before the target check, so a faulting Return still has its phase cycles counted.
  tile.cycles += return_cycle;
  const std::uint32_t target = tile.supervisor().m[10];
  if (target % 4 != 0 || target >= kTargetLimit) {
    raise_tile_fault(tile, id, zur_driver::TileException::InvalidProgramCounter, return_pc,
                     "call or branch target is unaligned or beyond the target range");
    return;
  }
  tile.supervisor().program_counter = target;
}

}  // namespace zur_sim::device::fabric
