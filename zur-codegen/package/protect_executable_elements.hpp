// Keeps data out of the executable memory elements that hold code: from the
// start of the second executable region up, SRAM is handed out in 16 KiB
// elements, and an element holding any code holds no data. Code below that
// region needs no protection.
#pragma once

#include <expected>
#include <span>

#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package {

// For every code range in order, reserves each free byte of the elements it
// touches (the range widened to whole elements, cut below at the second
// executable region) under "executable memory elements". A map refusal is
// Invalid carrying the map's text and stops the work.
std::expected<void, PackageBuildError> protect_executable_elements(memory::TileMemoryMap& map,
                                                                   std::span<const memory::AddressRange> code_ranges);

}  // namespace zur_codegen::package
