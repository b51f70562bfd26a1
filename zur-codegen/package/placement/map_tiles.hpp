// Moves a tile graph's work onto other tiles: entry i of the mapping is the
// tile that logical tile i becomes. Every shard, on-tile copy, kernel run and
// repeat binding follows its tile, nested repeats included; exchange phases
// and checkpoints, which run on every tile, stay as they are.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::package::placement {

// `mapping` must be a permutation of the graph's tiles (the caller checks).
void map_tiles(low::graph::TileGraph& graph, std::span<const std::uint16_t> mapping);

// A copy of `graph` with `mapping` applied: equal to copying the graph and
// then calling `map_tiles` on the copy. Its members are copied side by side.
low::graph::TileGraph mapped_copy(const low::graph::TileGraph& graph, std::span<const std::uint16_t> mapping);

// Rewrites the tiles of one region and, through itself, of its repeat bodies.
void map_region(low::graph::BlockRegion& region, std::span<const std::uint16_t> mapping);

}  // namespace zur_codegen::package::placement
