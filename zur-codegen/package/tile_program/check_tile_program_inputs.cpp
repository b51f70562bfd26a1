/*
 * Establishes the indexing rules the rest of the build depends on, then returns the table from
 * logical to physical tile. Later stages index vectors by a piece's tile or a program's position
 * without checking again.
 */
#include "zur-codegen/package/tile_program/check_tile_program_inputs.hpp"

#include <limits>

#include "zur-codegen/package/runtime_link.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package::tile_program {

std::expected<std::vector<std::uint16_t>, PackageBuildError> check_tile_program_inputs(
    std::span<const tile::TileProgram> programs, std::span<const TileProgramData> data) {
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  const std::span<const std::uint16_t> physical = topology.physical_ids();
  if (physical.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(PackageBuildError(IntegerConversionError{}));
  }
  // A wrong count skips the loop, and the first program out of place ends it: programs for tiles
  // 0, 2, 1 stop at index 1.
  bool in_order = programs.size() == physical.size();
  for (std::size_t tile = 0; in_order && tile < programs.size(); ++tile) in_order = programs[tile].tile == tile;
  if (!in_order) return std::unexpected(invalid("finalized tile programs must cover every Z600 logical tile in order"));
  for (const TileProgramData& piece : data) {
    if (piece.tile >= physical.size() || piece.bytes.empty()) {
      return std::unexpected(invalid("tile-program data has an invalid tile or empty payload"));
    }
  }
  // Copied out because the topology is local to this function.
  return std::vector<std::uint16_t>(physical.begin(), physical.end());
}

}  // namespace zur_codegen::package::tile_program
