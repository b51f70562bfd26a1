/*
 * Distributes shard ids over per-tile lists, then sorts each list and drops its repeats; tiles
 * without shards keep an empty list.
 */
#include "zur-codegen/place/shards_by_tile.hpp"

#include <algorithm>

#include "zur-common/error.hpp"

namespace zur_codegen::place {

ShardsByTile shards_by_tile(const low::graph::TileGraph& graph, std::span<const low::graph::BlockValueId> shards) {
  ShardsByTile lists(graph.tile_count);
  for (const low::graph::BlockValueId shard : shards) {
    ZUR_ASSERT(shard.index < graph.values.size(), "shard id outside the tile graph");
    const std::uint16_t tile = graph.values[shard.index].tile;
    ZUR_ASSERT(tile < lists.size(), "shard on a tile outside the tile graph");
    lists[tile].push_back(shard);
  }
  for (auto& list : lists) {
    // unique removes only neighbouring repeats, so the sort must come first: 5, 3, 5 becomes 3, 5,
    // 5 and then 3, 5.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return lists;
}

}  // namespace zur_codegen::place
