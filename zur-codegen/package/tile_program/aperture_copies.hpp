// Aperture data reaches a tile through a staging copy: the block's bytes are
// loaded above the executable SRAM, clear of the tile's own data and rows,
// and the tile's first step copies them into the aperture.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/tile_program/tile_program_data.hpp"
#include "zur-codegen/package/tile_program/tile_ranges.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::package::tile_program {

// For each block (ascending tile): allocates its staging copy in a map that
// holds only that tile's data and rows (first fit from 0x80000, 4-aligned),
// puts a word copy from the staging copy to the block in front of the tile's
// program, and appends the staging copy to `local` and to the tile's data
// ranges. A map refusal is Invalid with the map's text.
std::expected<void, PackageBuildError> add_aperture_copies(std::vector<tile::TileProgram>& programs,
                                                           std::vector<TileProgramData>& local, TileRanges& ranges,
                                                           std::span<const TileProgramData> blocks);

}  // namespace zur_codegen::package::tile_program
