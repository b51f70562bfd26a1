// The 1,472 tile images of a tile-program package: each tile's hand-made data
// and staging copies as zero-padded data pieces, then its host segments,
// around the runtime linked for that tile and its generated code.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/host/host_package_plan.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/tile_program/tile_program_code.hpp"
#include "zur-codegen/package/tile_program/tile_program_data.hpp"
#include "zur-codegen/package/tile_program/tile_program_runtime.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::tile_program {

// Flags of a data piece the loader writes and the tile reads and writes.
inline constexpr std::uint32_t TILE_DATA_FLAGS = 3;

// One image per logical tile, sorted by physical tile. `physical_tiles` is
// indexed by logical tile; `local` pieces carry logical tiles.
std::expected<std::vector<zur_package::TileImage>, PackageBuildError> build_tile_program_images(
    std::span<const std::uint16_t> physical_tiles, std::span<const TileProgramData> local,
    const host::HostPackagePlan& host, const TileProgramRuntime& runtime, const TileProgramCode& code);

}  // namespace zur_codegen::package::tile_program
