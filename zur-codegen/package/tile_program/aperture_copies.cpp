/*
 * Gives each aperture block a loadable home in the tile's other memory and makes the tile's
 * program begin by copying it into place. Every block gets a short-lived memory map built from its
 * tile's current ranges, so two tiles may stage at the same address. The chosen range goes back
 * into `ranges`, the bytes into `local` and the copy step into `programs`, and the three have to
 * stay in agreement. An error leaves the blocks handled before it applied.
 */
#include "zur-codegen/package/tile_program/aperture_copies.hpp"

#include <cstdint>
#include <utility>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::tile_program {

namespace {

constexpr std::uint32_t kStagingAlignment = 4;

// A map of one tile's own data and rows, which a staging copy must avoid.
std::expected<memory::TileMemoryMap, PackageBuildError> own_ranges_map(const TileRanges& ranges, std::uint16_t tile) {
  std::vector<memory::AddressRange> own = ranges.data[tile];
  own.insert(own.end(), ranges.rows[tile].begin(), ranges.rows[tile].end());
  memory::TileMemoryMap map;
  // Merging first turns pieces and rows that overlap into one range, so no address is reserved
  // twice.
  for (const auto& [start, end] : memory::merge_ranges(std::move(own))) {
    // An exchange row without words yields an empty range, which occupies nothing.
    if (start == end) continue;
    if (auto reserved = map.reserve("replay data and rows", start, end); !reserved) {
      return std::unexpected(PackageBuildError(reserved.error()));
    }
  }
  return map;
}

// The length is passed in words, so 12 bytes become a count of 3; a length that is no multiple of
// 4 would lose its tail.
tile::ComputeStep aperture_copy(std::uint32_t staging, std::uint32_t block_address, std::uint32_t block_length) {
  return {
      "static_copy_u32", {tile::TileAddress::absolute(staging)}, {block_length / 4}, tile::TileAddress::absolute(block_address)};
}

}  // namespace

std::expected<void, PackageBuildError> add_aperture_copies(std::vector<tile::TileProgram>& programs,
                                                           std::vector<TileProgramData>& local, TileRanges& ranges,
                                                           std::span<const TileProgramData> blocks) {
  for (const TileProgramData& block : blocks) {
    ZUR_ASSERT(block.tile < programs.size(), "aperture data of a tile without a program");
    auto map = own_ranges_map(ranges, block.tile);
    if (!map) return std::unexpected(std::move(map.error()));
    auto length = zur_common::checked_cast<std::uint32_t>(block.bytes.size());
    if (!length) return std::unexpected(PackageBuildError(IntegerConversionError{}));
    auto staging = map->allocate({.name = "host aperture initial contents",
                                  .lower = zur_package::EXECUTABLE_END,
                                  .upper = zur_package::HOST_DATA_RANGE.end,
                                  .size = *length,
                                  .start_alignment = kStagingAlignment,
                                  .end_alignment = kStagingAlignment});
    if (!staging) return std::unexpected(PackageBuildError(staging.error()));
    const auto [start, end] = staging->range;

    std::vector<tile::TileStep>& steps = programs[block.tile].steps;
    // The copy goes in front of the existing steps, so they already find the aperture filled.
    steps.insert(steps.begin(), tile::TileStep{aperture_copy(start, block.address, *length), std::nullopt, std::nullopt});
    local.push_back({block.bytes, start, block.tile});
    // A later map for this tile is built from these ranges and so avoids the staging copy.
    ranges.data[block.tile].emplace_back(start, end);
  }
  return {};
}

}  // namespace zur_codegen::package::tile_program
