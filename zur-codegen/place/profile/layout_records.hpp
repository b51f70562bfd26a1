// The records of a tile that do not come from placed shards: the named
// reservations and allocations of the package's tile memory layout, the parts
// of the tile's image that nothing else covers, and the top of SRAM that no
// package loads.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/place/profile/profile_error.hpp"
#include "zur-codegen/place/profile/labels.hpp"
#include "zur-codegen/place/profile/profile.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::place::profile {

// One record per layout entry for the whole program; the host exchange
// aperture gets two, before and after the program, when it is free for
// placed storage in between (no load-time initialisation).
void support_records(std::span<const memory::MemoryAllocation> layout, bool load_time_initialization, Labels& labels,
                     std::vector<Allocation>& out);

// The parts of the image's segments that none of the records already in
// `out` covers, each recorded once. Invalid for a segment ending past 2^32 - 1.
std::expected<void, ProfileError> image_records(const zur_package::TileImage& image, Labels& labels,
                                                              std::vector<Allocation>& out);

// The last 1,104 bytes of SRAM, outside the application load range.
Allocation tail_record(Labels& labels);

}  // namespace zur_codegen::place::profile
