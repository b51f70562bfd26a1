/*
 * Places all tiles of a program at one offset and merges the results into a single placement. The
 * arguments are checked first, then the program is prepared, and each prepared tile is placed in a
 * parallel map that reads the shared preparation and returns its own result. Merging moves each
 * tile's free ranges to its slot and gathers the addresses in one map ordered by shard. Callers
 * that try several offsets or ranges can keep the preparation and call place_prepared directly,
 * which repeats the argument check.
 */
#include "zur-codegen/place/place_with_offset.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "zur-codegen/place/place_tile.hpp"
#include "zur-codegen/place/tile_share.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::place {
namespace {

constexpr const char* TARGET = "zur_codegen::place";
constexpr std::uint32_t MAXIMUM_OFFSET = 0x7FFF;

bool valid_usable_ranges(std::span<const memory::AddressRange> usable) {
  using zur_package::HOST_DATA_RANGE;
  using zur_package::HOST_EXCHANGE_APERTURE;
  for (const auto& [start, end] : usable) {
    // Below the host data range only the exact aperture is accepted; a range starting there with
    // other bounds is refused. From the host data start onwards a range must be non-empty and end
    // within it.
    if (start < HOST_DATA_RANGE.start) {
      if (start != HOST_EXCHANGE_APERTURE.start || end != HOST_EXCHANGE_APERTURE.end) return false;
    } else if (end > HOST_DATA_RANGE.end || start >= end) {
      return false;
    }
  }
  for (std::size_t i = 1; i < usable.size(); ++i) {
    // Ranges must ascend without overlap, but may touch: 0x100 to 0x200 can be followed by one
    // starting at 0x200.
    if (usable[i].first < usable[i - 1].second) return false;
  }
  return true;
}

// Shards belong to one tile each, so no key repeats (were one to, the later
// tile would win, as in a map filled tile by tile). Collected by shard index,
// the addresses come out ascending and the map is filled at its end.
Placement merge_tiles(std::vector<TilePlacement> tiles, std::size_t shard_count) {
  // The marker is one above the largest 32-bit address, so every real address, 0 included, can be
  // told apart from a shard without one.
  constexpr std::uint64_t UNPLACED = std::uint64_t{1} << 32;
  std::vector<std::uint64_t> by_shard(shard_count, UNPLACED);
  Placement placement;
  placement.free_ranges.resize(tiles.size());
  for (TilePlacement& tile : tiles) {
    for (const auto& [shard, address] : tile.addresses) {
      if (shard.index >= by_shard.size()) by_shard.resize(std::size_t{shard.index} + 1, UNPLACED);
      by_shard[shard.index] = address;
    }
    // The slot is chosen by tile number, not by position in the vector, so tile numbers have to
    // lie below the number of tiles.
    placement.free_ranges[tile.tile] = std::move(tile.free_ranges);
  }
  // The tiles' maps are many small nodes; they are let go on the pool.
  zur_common::parallel_map(tiles.size(), [&](std::size_t i) { AddressMap().swap(tiles[i].addresses); });
  for (std::size_t shard = 0; shard < by_shard.size(); ++shard) {
    if (by_shard[shard] == UNPLACED) continue;
    // Shard indices rise through the loop, so the end is the right hint and each insertion takes
    // amortized constant time.
    placement.addresses.emplace_hint(placement.addresses.end(),
                                     low::graph::BlockValueId{static_cast<std::uint32_t>(shard)},
                                     static_cast<std::uint32_t>(by_shard[shard]));
  }
  return placement;
}

unsigned __int128 microseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  const auto nanoseconds = static_cast<unsigned __int128>(elapsed.count() < 0 ? 0 : elapsed.count());
  // Whole seconds and the remainder are converted separately: 2,500,001,999 ns gives 2,000,000
  // plus 500,001 microseconds, the fraction being cut off.
  return nanoseconds / 1'000'000'000 * 1'000'000 + nanoseconds % 1'000'000'000 / 1'000;
}

// The offset first, then the ranges, as every placement checks them.
std::expected<void, PlacementError> check_arguments(std::span<const memory::AddressRange> usable,
                                                    std::uint32_t offset) {
  if (offset > MAXIMUM_OFFSET) return std::unexpected(PlacementError::overflow());
  if (!valid_usable_ranges(usable)) {
    // Malformed ranges have no error kind of their own here and are reported as out of memory, so
    // a caller cannot tell them from a full tile by kind alone.
    return std::unexpected(PlacementError::out_of_memory(0, mid::layout::MemoryClass::Zur21Standard, 0));
  }
  return {};
}

}  // namespace

std::expected<Placement, PlacementError> place_with_offset(const low::LowProgram& program,
                                                           std::span<const memory::AddressRange> usable,
                                                           std::uint32_t offset) {
  // Checking before the preparation spares its cost on bad arguments and lets their error win over
  // one from the program.
  if (auto checked = check_arguments(usable, offset); !checked) return std::unexpected(checked.error());
  const auto prepared = prepare_placement(program);
  if (!prepared) return std::unexpected(prepared.error());
  return place_prepared(program, *prepared, usable, offset);
}

std::expected<Placement, PlacementError> place_prepared(const low::LowProgram& program,
                                                        const PreparedPlacement& prepared,
                                                        std::span<const memory::AddressRange> usable,
                                                        std::uint32_t offset) {
  const auto start = std::chrono::steady_clock::now();
  if (auto checked = check_arguments(usable, offset); !checked) return std::unexpected(checked.error());
  const low::graph::TileGraph& graph = *program.graph;
  // The graph is compared by address, so a preparation does not fit an equal copy of the program's
  // graph. The shares must pair up with the tiles because both are indexed by the same number
  // below.
  ZUR_ASSERT(prepared.graph == &graph && prepared.tiles.size() == prepared.shares.size(),
             "a preparation is placed with the program it was made from");
  auto tiles = zur_common::parallel_map(
      prepared.tiles.size(), [&](std::size_t tile) -> std::expected<TilePlacement, PlacementError> {
        const auto& ready = prepared.tiles[tile];
        // An error kept from the preparation of a tile surfaces only here, after the arguments
        // have passed their check.
        if (!ready) return std::unexpected(ready.error());
        return place_prepared_tile(program, prepared.shares[tile], *ready, usable, offset);
      });
  if (!tiles) return std::unexpected(tiles.error());
  Placement placement = merge_tiles(std::move(*tiles), graph.values.size());

  ZUR_LOG(Debug, TARGET, "placed tile storage", zur_common::log::field("tiles", graph.tile_count),
          zur_common::log::field("shards", graph.values.size()),
          zur_common::log::field("elapsed_us", microseconds_since(start)));
  return placement;
}

}  // namespace zur_codegen::place
