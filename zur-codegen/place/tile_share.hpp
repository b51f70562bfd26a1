// The part of the whole-program analysis that one tile's placement reads: the
// alias groups held by the tile (a group belongs to the tile of its first
// member) and the iterated inputs of the repeats the tile runs. It refers
// into the analysis, which must outlive it; tiles share nothing else.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/place/allocation_analysis.hpp"
#include "zur-codegen/place/shard_index.hpp"

namespace zur_codegen::place {

// Root -> the members of its group, on one tile.
using TileAliasGroups = std::map<ShardIndex, std::span<const ShardIndex>>;

struct TileShare {
  TileAliasGroups alias_groups;
  // In the analysis order.
  std::vector<const IteratedGroup*> iterated;
};

// One share per tile of the graph. A group or an iterated input on a tile
// outside the graph is a broken invariant.
std::vector<TileShare> split_by_tile(const low::graph::TileGraph& graph, const AllocationAnalysis& analysis);

}  // namespace zur_codegen::place
