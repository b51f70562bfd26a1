// Checks the invariants every built tile graph keeps: ids equal to their
// index and every id in range, every tile below the tile count, one binding
// per tile in tile order for every repeat, checkpoints only at top level.
// Tests run it on every graph they build; a sound graph gives no problems.
#pragma once

#include <string>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::low::graph {

// One text per broken invariant, in the order found; empty when all hold.
std::vector<std::string> check_tile_graph(const TileGraph& graph);

}  // namespace zur_codegen::low::graph
