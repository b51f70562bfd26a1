#include "zur-codegen/place/tile_share.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::place {

std::vector<TileShare> split_by_tile(const low::graph::TileGraph& graph, const AllocationAnalysis& analysis) {
  std::vector<TileShare> shares(graph.tile_count);
  for (const auto& [root, members] : analysis.aliases) {
    const std::uint16_t tile = graph.values[members.front()].tile;
    ZUR_ASSERT(tile < shares.size(), "shard on a tile outside the tile graph");
    // Roots ascend, so every insertion lands at the end of its tile's map.
    shares[tile].alias_groups.emplace_hint(shares[tile].alias_groups.end(), root, members);
  }
  for (const IteratedGroup& group : analysis.iterated) {
    ZUR_ASSERT(group.tile < shares.size(), "repeat run on a tile outside the tile graph");
    shares[group.tile].iterated.push_back(&group);
  }
  return shares;
}

}  // namespace zur_codegen::place
