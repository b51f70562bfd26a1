#include "zur-codegen/place/place_with_offset.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-codegen/place/place_tile.hpp"
#include "zur-codegen/place/tile_share.hpp"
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
    if (start < HOST_DATA_RANGE.start) {
      if (start != HOST_EXCHANGE_APERTURE.start || end != HOST_EXCHANGE_APERTURE.end) return false;
    } else if (end > HOST_DATA_RANGE.end || start >= end) {
      return false;
    }
  }
  for (std::size_t i = 1; i < usable.size(); ++i) {
    if (usable[i].first < usable[i - 1].second) return false;
  }
  return true;
}

Placement merge_tiles(std::vector<TilePlacement> tiles) {
  Placement placement;
  placement.free_ranges.resize(tiles.size());
  // Shards belong to one tile each, so no key repeats; sorting first lets the
  // map be filled at its end.
  std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>> addresses;
  for (TilePlacement& tile : tiles) {
    addresses.insert(addresses.end(), tile.addresses.begin(), tile.addresses.end());
    placement.free_ranges[tile.tile] = std::move(tile.free_ranges);
  }
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [shard, address] : addresses) {
    placement.addresses.insert_or_assign(placement.addresses.end(), shard, address);
  }
  return placement;
}

unsigned __int128 microseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  const auto nanoseconds = static_cast<unsigned __int128>(elapsed.count() < 0 ? 0 : elapsed.count());
  return nanoseconds / 1'000'000'000 * 1'000'000 + nanoseconds % 1'000'000'000 / 1'000;
}

}  // namespace

std::expected<Placement, PlacementError> place_with_offset(const low::LowProgram& program,
                                                           std::span<const memory::AddressRange> usable,
                                                           std::uint32_t offset) {
  const auto start = std::chrono::steady_clock::now();
  if (offset > MAXIMUM_OFFSET) return std::unexpected(PlacementError::overflow());
  if (!valid_usable_ranges(usable)) {
    return std::unexpected(PlacementError::out_of_memory(0, mid::layout::MemoryClass::Zur21Standard, 0));
  }
  const auto analysis = analyze_allocations(program);
  if (!analysis) return std::unexpected(analysis.error());

  const low::graph::TileGraph& graph = *program.graph;
  const std::vector<TileShare> shares = split_by_tile(graph, *analysis);
  auto tiles = zur_common::parallel_map(shares.size(), [&](std::size_t tile) {
    return place_tile(program, *analysis, shares[tile], usable, offset, tile);
  });
  if (!tiles) return std::unexpected(tiles.error());
  Placement placement = merge_tiles(std::move(*tiles));

  ZUR_LOG(Debug, TARGET, "placed tile storage", zur_common::log::field("tiles", graph.tile_count),
          zur_common::log::field("shards", graph.values.size()),
          zur_common::log::field("elapsed_us", microseconds_since(start)));
  return placement;
}

}  // namespace zur_codegen::place
