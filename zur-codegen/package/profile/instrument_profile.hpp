// Cycle profiling of one tile: sets the sample fields of the tile's finalized
// program so that the running tile stores its cycle counter at the chosen
// points, and returns the plan saying what each interval between two
// consecutive counters measured. A tile with work of its own is profiled
// over its work list; every other tile over the exchange phases, repeats and
// checkpoints it waits through. Only sample fields change: no step is added,
// removed or moved.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::profile {

// The plan of logical tile `tile` running on physical tile `position`, with
// counter k at `base` + 4k; an empty plan, and no samples, for a program
// without steps. Invalid "tile profile work does not match finalized steps",
// "inactive tile profile does not match finalized steps" and "inactive tile
// contains executable work" when the program is not the one lowered from the
// work; the errors of the steps and the sample addresses.
std::expected<zur_package::TileProfilePlan, PackageBuildError> instrument_profile(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile,
    std::uint32_t position, tile::TileProgram& tile_program, std::uint32_t base);

}  // namespace zur_codegen::package::profile
