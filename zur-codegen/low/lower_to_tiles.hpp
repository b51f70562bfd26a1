// Turns a frozen tile graph into the per-tile program the placement, the
// exchange scheduler and the back end consume: one ordered work list per
// tile and a flat table of repeat runs, sharing the graph.
#pragma once

#include <memory>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::low {

// Never fails; a graph breaking its invariants stops the build. Diagnostic
// checkpoints reach the work lists only when `checkpoints` is set.
LowProgram lower_to_tiles(std::shared_ptr<const graph::TileGraph> graph, bool checkpoints);

}  // namespace zur_codegen::low
