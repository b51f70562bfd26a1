// The SRAM ranges host planning may use for its per-tile data (descriptors
// and control blocks), for every physical tile of the device: a tile the
// program runs on offers what its placement left free, every other tile the
// caller's default list.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package::bindings {

// Index = physical tile id, 0 to `tile_count` (the device's tile count).
// Fails with Exchange `Tile` when the topology lacks a logical tile of the
// program. A physical id at or beyond `tile_count`, or a logical tile the
// placement has no ranges for, is an internal fault, reported as Invalid.
std::expected<std::vector<std::vector<memory::AddressRange>>, PackageBuildError> auxiliary_ranges(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology,
    std::uint16_t tile_count, std::span<const memory::AddressRange> default_ranges);

}  // namespace zur_codegen::package::bindings
