/*
 * Narrows the tile ids one by one and keeps their order, so index i in the result belongs to tile
 * image i. The first id that does not fit discards the whole list.
 */
#include "quorvel/physical_tile_ids.hpp"

#include "quorvel/integer_conversion.hpp"

namespace quorvel {

std::expected<std::vector<std::uint16_t>, zur_common::Error> physical_tile_ids(
    const zur_package::Application& application) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(application.tiles.size());
  for (const auto& image : application.tiles) {
    auto tile = convert_integer<std::uint16_t>(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile).error());
    tiles.push_back(*tile);
  }
  return tiles;
}

}  // namespace quorvel
