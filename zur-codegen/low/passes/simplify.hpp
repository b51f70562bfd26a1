// The copy clean-up run once on a finished tile graph: adjacent on-tile
// copies that continue each other become one, and the copy table is then
// renumbered so that every copy left in it is named by the graph. A graph
// with nothing to merge is left exactly as it was.
#pragma once

#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::low::passes {

// Merges and compacts in place; logs "merged adjacent mid copies" (debug,
// with the count) when anything merged. Cannot fail.
void simplify(graph::TileGraph& graph);

}  // namespace zur_codegen::low::passes
