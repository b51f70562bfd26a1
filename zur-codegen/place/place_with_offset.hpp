// The one entry point of tile memory placement: checks the usable ranges and
// the interleaved offset, analyses the program once, places every tile
// independently on the thread pool and merges the tiles' results. The same
// arguments give the same placement for any thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-codegen/place/placement_error.hpp"

namespace zur_codegen::place {

// `usable`: ascending, disjoint ranges (touching allowed), each either exactly
// the host exchange aperture or a non-empty part of the host data range;
// anything else is OutOfMemory on tile 0 for 0 bytes. `offset` (at most
// 0x7FFF, else Overflow) raises the lower bound of interleaved storage above
// 0x80000. When several tiles fail, the error of the lowest one is returned.
std::expected<Placement, PlacementError> place_with_offset(const low::LowProgram& program,
                                                           std::span<const memory::AddressRange> usable,
                                                           std::uint32_t offset);

}  // namespace zur_codegen::place
