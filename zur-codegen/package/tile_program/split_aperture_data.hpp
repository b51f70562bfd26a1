// Separates hand-made tile data that falls into the host exchange aperture,
// which no image may load, from the data a tile image can carry. The aperture
// parts of one tile become one zero-filled block that the tile copies into
// place from a staging copy when it starts.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/tile_program/tile_program_data.hpp"

namespace zur_codegen::package::tile_program {

struct ApertureSplit {
  // The parts below and above the aperture, in the order of the pieces.
  std::vector<TileProgramData> local;
  // At most one block per tile, ascending tile: from the lowest aperture
  // start rounded down to 4 to the highest end rounded up to 4, zero where no
  // piece lies, a later piece overwriting an earlier one.
  std::vector<TileProgramData> blocks;

  friend bool operator==(const ApertureSplit&, const ApertureSplit&) = default;
};

// `Integer` for a piece longer than 32 bits, Invalid "tile data range
// overflow" for one whose end does not fit 32 bits.
std::expected<ApertureSplit, PackageBuildError> split_aperture_data(std::span<const TileProgramData> data);

}  // namespace zur_codegen::package::tile_program
