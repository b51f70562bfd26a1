// The end of a tile's exchange phase, shared by both engines: the phase clock
// stands at the tile's horizon and the Return branches through r10.
#pragma once

#include <cstdint>

#include "zur-sim/device/tile.hpp"

namespace zur_sim::device::fabric {

// `return_pc` is the Return word's address, where a bad target faults.
void return_from_phase(Tile& tile, std::uint16_t id, std::uint32_t return_pc, std::uint32_t return_cycle);

}  // namespace zur_sim::device::fabric
