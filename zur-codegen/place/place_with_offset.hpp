// The entry points of tile memory placement: checks the usable ranges and the
// interleaved offset, analyses the program once, places every tile
// independently on the thread pool and merges the tiles' results. The same
// arguments give the same placement for any thread count, and placing a
// prepared program gives what placing the program itself gives.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-codegen/place/placement_error.hpp"
#include "zur-codegen/place/prepared_placement.hpp"

namespace zur_codegen::place {

// `usable`: ascending, disjoint ranges (touching allowed), each either exactly
// the host exchange aperture or a non-empty part of the host data range;
// anything else is OutOfMemory on tile 0 for 0 bytes. `offset` (at most
// 0x7FFF, else Overflow) raises the lower bound of interleaved storage above
// 0x80000. When several tiles fail, the error of the lowest one is returned.
std::expected<Placement, PlacementError> place_with_offset(const low::LowProgram& program,
                                                           std::span<const memory::AddressRange> usable,
                                                           std::uint32_t offset);

// place_with_offset for the program `prepared` was made from, without
// analysing it again: the same placement, and the same errors once
// preparation has succeeded. A different program is a broken invariant.
std::expected<Placement, PlacementError> place_prepared(const low::LowProgram& program,
                                                        const PreparedPlacement& prepared,
                                                        std::span<const memory::AddressRange> usable,
                                                        std::uint32_t offset);

}  // namespace zur_codegen::place
