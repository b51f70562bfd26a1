// The one memory layout every tile of a tile-program package shares: the
// linked runtime with its executable elements, the host exchange aperture,
// the runtime state, and every range any tile's hand-made data, staging copy
// or exchange row occupies, with the rest of each executable element such a
// range touches, so that no code later shares an element with them.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/tile_program/split_aperture_data.hpp"
#include "zur-codegen/package/tile_program/tile_program_data.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-elf/linked_image.hpp"

namespace zur_codegen::package::tile_program {

struct TileProgramLayout {
  memory::TileMemoryMap map;
  // The tile-local pieces, then the aperture staging copies, ascending tile.
  std::vector<TileProgramData> local;
  // The programs, each with the copy of its aperture block in front.
  std::vector<tile::TileProgram> programs;
};

// `programs` holds one program per logical tile, by position. A map refusal
// is Invalid with the map's text; the range errors are those of
// `collect_tile_ranges`.
std::expected<TileProgramLayout, PackageBuildError> lay_out_tile_programs(
    std::span<const zur_elf::LinkedSegment> runtime, std::vector<tile::TileProgram> programs, ApertureSplit data);

}  // namespace zur_codegen::package::tile_program
