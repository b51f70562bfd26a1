// Writes the placement profile of a built package into the memory-profile
// directory: "placement-{pid}.json" (compact) and "placement-{pid}.html" (the
// page drawing it), so a later build of the same process replaces both.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/place/profile/profile_error.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::place::profile {

// Collects the whole profile first, so a failed collection creates nothing;
// then creates the directory with its parents and writes the JSON and then
// the HTML file, each whole or not at all (a failed HTML write keeps the new
// JSON file). Io for the directory or a file, the collection's errors
// otherwise. Logs "wrote exact tile placement profile" with the HTML path.
std::expected<void, ProfileError> write(
    const std::filesystem::path& directory, const low::LowProgram& program,
    const std::map<low::graph::BlockValueId, std::uint32_t>& addresses,
    std::span<const memory::MemoryAllocation> layout, std::span<const zur_package::TileImage> images);

}  // namespace zur_codegen::place::profile
