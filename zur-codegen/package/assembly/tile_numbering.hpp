// How package assembly numbers tiles. A program of n logical tiles runs on
// the first n entries of the Z600 tile order (its own topology); the package
// itself covers every physical tile of the device, and each physical tile
// runs the logical tile whose Z600 entry it is, the program's own tiles
// first and the inactive skeleton beyond them.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package::assembly {

// The Z600 tile order cut to the program's tile count, as a topology; an
// order the topology refuses is `Exchange`.
std::expected<zur_exchange::Topology, PackageBuildError> program_topology(const low::LowProgram& program);

// The device's physical tile count; `Integer` when it does not fit 16 bits.
std::expected<std::uint16_t, PackageBuildError> device_tile_count(const zur_exchange::Topology& device);

// Entry p is the logical tile whose physical id in `device` is p, for every
// p below the device's tile count. Invalid "execution topology does not
// cover every physical tile" when some physical tile has no logical tile.
std::expected<std::vector<std::uint16_t>, PackageBuildError> logical_of_physical(const zur_exchange::Topology& device);

}  // namespace zur_codegen::package::assembly
