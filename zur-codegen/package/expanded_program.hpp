// A candidate program expanded into its tile graph, before any tile mapping,
// with the exchange-table footprint it passed the fragment screen on. A
// later validation of the same program under another tile mapping can start
// from it: expanding the program again would build the same graph.
#pragma once

#include <memory>

#include "zur-codegen/estimate/exchange_storage/program_footprint.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::package {

struct ExpandedProgram {
  std::shared_ptr<const low::graph::TileGraph> graph;
  estimate::exchange_storage::ProgramFootprint footprint;
  // Whether the expansion carries diagnostic checkpoints.
  bool checkpoints = false;
};

}  // namespace zur_codegen::package
