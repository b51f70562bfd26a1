/*
 * Collects the shards of a tensor in one flat list and merges the entries whose ranges are
 * identical. Both public overloads end in the same sort and merge: the layout one resolves the
 * layout first and returns nothing when that fails, while the explicit one asserts the rank of its
 * entries. The merge depends on the sort, since it compares an entry only with the one before it.
 */
#include "zur-codegen/estimate/cycles/shard_groups.hpp"

#include <algorithm>
#include <compare>
#include <numeric>

#include "zur-common/error.hpp"

namespace zur_codegen::estimate::cycles {

namespace {

using zur_codegen::mid::resolved::TileExtents;

// Every shard as listed, one entry per tile and shard: entry e is held by
// tiles[e] and spans ranges [e × rank, (e + 1) × rank).
struct ShardList {
  std::size_t rank = 0;
  std::vector<ShardRange> ranges;
  std::vector<std::uint16_t> tiles;

  std::span<const ShardRange> box(std::size_t entry) const { return {ranges.data() + entry * rank, rank}; }
};

ShardList shard_list(std::span<const TileExtents> shards, std::size_t rank) {
  ShardList list{rank, {}, {}};
  list.ranges.reserve(shards.size() * rank);
  list.tiles.reserve(shards.size());
  for (const auto& [tile, extents] : shards) {
    // Boxes are found by multiplying the entry number by the rank, so one entry with a different
    // number of extents would shift every box after it.
    ZUR_ASSERT(extents.size() == rank, "every shard names every axis");
    for (const auto& extent : extents) list.ranges.emplace_back(extent.start, extent.logical_end);
    list.tiles.push_back(tile);
  }
  return list;
}

// A grid layout's shards are read off its resolved axes tile by tile, without
// listing each tile's extents first; a linear layout lists its row pieces.
std::optional<ShardList> shard_list(const zur_codegen::mid::layout::Layout& layout, const graph::TensorShape& shape) {
  const auto resolved = layout.resolve(shape);
  if (!resolved) return std::nullopt;
  if (resolved->is_linear()) {
    const auto shards = resolved->shard_extents();
    if (!shards) return std::nullopt;
    return shard_list(*shards, shape.rank());
  }
  ShardList list{resolved->axes.size(), {}, {}};
  list.ranges.reserve(std::size_t{resolved->tile_count} * list.rank);
  list.tiles.reserve(resolved->tile_count);
  for (std::uint32_t tile = 0; tile < resolved->tile_count; ++tile) {
    for (const auto& axis : resolved->axes) {
      const auto& extent = axis.tile_extent(tile);
      list.ranges.emplace_back(extent.start, extent.logical_end);
    }
    list.tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  return list;
}

ShardGroups group(const ShardList& shards) {
  std::vector<std::uint32_t> order(shards.tiles.size());
  std::iota(order.begin(), order.end(), 0u);
  // Ranges decide first and the tile breaks ties, which puts equal boxes side by side with their
  // tiles ascending and repeated tiles adjacent.
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
    const auto ra = shards.box(a);
    const auto rb = shards.box(b);
    const auto by_ranges = std::lexicographical_compare_three_way(ra.begin(), ra.end(), rb.begin(), rb.end());
    return by_ranges != 0 ? by_ranges < 0 : shards.tiles[a] < shards.tiles[b];
  });

  ShardGroups groups;
  groups.rank = shards.rank;
  groups.tiles.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::span<const ShardRange> box = shards.box(order[i]);
    const std::uint16_t tile = shards.tiles[order[i]];
    // For [0, 4) on tiles 1, 1 and 3 and [4, 8) on tile 2, tiles becomes 1, 3, 2 and first_tile 0,
    // 2, 3.
    if (i == 0 || !std::ranges::equal(shards.box(order[i - 1]), box)) {
      // first_tile already begins with 0, so only the groups after the first add their start,
      // before their first tile goes in.
      if (i > 0) groups.first_tile.push_back(static_cast<std::uint32_t>(groups.tiles.size()));
      groups.ranges.insert(groups.ranges.end(), box.begin(), box.end());
    } else if (groups.tiles.back() == tile) {
      continue;
    }
    groups.tiles.push_back(tile);
  }
  // Closes the last group; an empty list adds nothing, which keeps size() at 0.
  if (!order.empty()) groups.first_tile.push_back(static_cast<std::uint32_t>(groups.tiles.size()));
  return groups;
}

}  // namespace

std::optional<ShardGroups> shard_groups(const zur_codegen::mid::layout::Layout& layout,
                                        const graph::TensorShape& shape) {
  const auto shards = shard_list(layout, shape);
  if (!shards) return std::nullopt;
  return group(*shards);
}

ShardGroups shard_groups(std::span<const TileExtents> shards, std::size_t rank) {
  return group(shard_list(shards, rank));
}

bool is_empty_box(std::span<const ShardRange> box) {
  // A box of rank 0 has no axis to be empty on, so it counts as holding an element.
  return std::ranges::any_of(box, [](const ShardRange& r) { return r.first >= r.second; });
}

}  // namespace zur_codegen::estimate::cycles
