// What a tile-program package build refuses before it compiles anything:
// programs that do not cover the Z600 tiles one by one in logical order, and
// data pieces that are empty or lie on no tile.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/tile_program/tile_program_data.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::package::tile_program {

// The Z600 physical tile ids by logical tile, once the inputs pass.
std::expected<std::vector<std::uint16_t>, PackageBuildError> check_tile_program_inputs(
    std::span<const tile::TileProgram> programs, std::span<const TileProgramData> data);

}  // namespace zur_codegen::package::tile_program
