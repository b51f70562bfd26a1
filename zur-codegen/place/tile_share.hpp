// The part of the whole-program analysis that one tile's placement reads: the
// alias groups held by the tile (a group belongs to the tile of its first
// member), each with its entries of the analysis looked up once, and the
// iterated inputs of the repeats the tile runs. It refers into the analysis,
// which must outlive it; tiles share nothing else.
#pragma once

#include <set>
#include <span>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/place/allocation_analysis.hpp"
#include "zur-codegen/place/shard_index.hpp"

namespace zur_codegen::place {

// One alias group with its root's entries of the analysis.
struct TileGroup {
  ShardIndex root = 0;
  std::span<const ShardIndex> members;
  const Requirement* requirement = nullptr;
  const Lifetime* lifetime = nullptr;
  // Null when the root conflicts with nothing.
  const std::set<ShardIndex>* conflicts = nullptr;
};

// A tile's groups, ascending by root.
using TileAliasGroups = std::vector<TileGroup>;

struct TileShare {
  TileAliasGroups alias_groups;
  // In the analysis order.
  std::vector<const IteratedGroup*> iterated;
};

// The group whose root is `root`, or null.
const TileGroup* find_group(const TileAliasGroups& groups, ShardIndex root);

// One share per tile of the graph. A group or an iterated input on a tile
// outside the graph, and a root without a requirement or a lifetime, are
// broken invariants.
std::vector<TileShare> split_by_tile(const low::graph::TileGraph& graph, const AllocationAnalysis& analysis);

}  // namespace zur_codegen::place
