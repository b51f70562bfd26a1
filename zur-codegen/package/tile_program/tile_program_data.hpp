// The initial contents of one piece of one tile's memory in a package built
// from hand-written tile programs: bytes preloaded at a tile SRAM address
// before the tile starts. Pieces may lie anywhere, host exchange aperture
// included.
#pragma once

#include <cstdint>
#include <vector>

namespace zur_codegen::package::tile_program {

struct TileProgramData {
  // Never empty in a package's input.
  std::vector<std::uint8_t> bytes;
  // Tile SRAM address of the first byte.
  std::uint32_t address = 0;
  // Logical tile.
  std::uint16_t tile = 0;

  friend bool operator==(const TileProgramData&, const TileProgramData&) = default;
};

}  // namespace zur_codegen::package::tile_program
