// Sorts shard ids into one list per tile of the graph, by the tile that holds
// each shard; every list ascending and without repeats.
#pragma once

#include <span>
#include <vector>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::place {

// Entry t: the shards of tile t; `tile_count` entries.
using ShardsByTile = std::vector<std::vector<low::graph::BlockValueId>>;

// A shard outside the graph, or on a tile outside it, is a broken invariant.
ShardsByTile shards_by_tile(const low::graph::TileGraph& graph, std::span<const low::graph::BlockValueId> shards);

}  // namespace zur_codegen::place
