// Builds the whole placement profile of a built package in memory: runs the
// allocation analysis again, rebuilds every tile's allocation requests the way
// placement did, and records what lies at each placed address, then the
// layout's reservations, the uncovered image data and the unloaded tail.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/place/profile/profile_error.hpp"
#include "zur-codegen/place/profile/profile.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::place::profile {

// One tile per image, in logical order. The program, the addresses, the
// layout (the same for every tile) and the images must come from one build:
// a requested shard without an address, or an alias or iterated group on a
// tile without an image, is Invalid. A tile whose physical id no image has
// gets no image-data records.
std::expected<Profile, ProfileError> collect(
    const low::LowProgram& program, const std::map<low::graph::BlockValueId, std::uint32_t>& addresses,
    std::span<const memory::MemoryAllocation> layout, std::span<const zur_package::TileImage> images);

}  // namespace zur_codegen::place::profile
