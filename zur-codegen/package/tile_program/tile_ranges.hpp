// Per logical tile, the address ranges a tile-program package must lay out
// around: the tile's own data and the exchange rows its program calls. Data
// and a row of one tile may not overlap; tiles do not constrain each other.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/tile_program/tile_program_data.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::package::tile_program {

struct TileRanges {
  // Indexed by logical tile: data in piece order, rows ascending by start.
  std::vector<std::vector<memory::AddressRange>> data;
  std::vector<std::vector<memory::AddressRange>> rows;
};

// One entry per program (the program's position is its logical tile). Fails
// with Invalid "tile {} data at 0x{:x}..0x{:x} overlaps exchange row
// 0x{:x}..0x{:x}" for the first intersecting pair, and with the errors of the
// row collection and of a piece's range (`Integer`, "tile data range overflow").
std::expected<TileRanges, PackageBuildError> collect_tile_ranges(std::span<const tile::TileProgram> programs,
                                                                 std::span<const TileProgramData> local);

}  // namespace zur_codegen::package::tile_program
