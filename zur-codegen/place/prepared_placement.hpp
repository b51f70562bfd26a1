// Everything placement learns from a program before it looks at an offset or
// at the usable ranges: the allocation analysis, every tile's share of it and
// every tile's requests in time order (or the error preparing that tile gave).
// A program placed at several offsets or into several ranges is prepared
// once; each placement of it then only runs the tiles' passes.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/allocation_analysis.hpp"
#include "zur-codegen/place/place_tile.hpp"
#include "zur-codegen/place/placement_error.hpp"
#include "zur-codegen/place/tile_share.hpp"

namespace zur_codegen::place {

// The shares point into the analysis, so a preparation moves but is never
// copied; moving keeps every pointer valid.
struct PreparedPlacement {
  PreparedPlacement() = default;
  PreparedPlacement(const PreparedPlacement&) = delete;
  PreparedPlacement& operator=(const PreparedPlacement&) = delete;
  PreparedPlacement(PreparedPlacement&&) = default;
  PreparedPlacement& operator=(PreparedPlacement&&) = default;

  // The graph of the program prepared; placement checks it is handed the same.
  const low::graph::TileGraph* graph = nullptr;
  AllocationAnalysis analysis;
  // Index = tile.
  std::vector<TileShare> shares;
  // Index = tile.
  std::vector<std::expected<PreparedTile, PlacementError>> tiles;
};

// The errors of analyze_allocations; a tile's own errors wait in `tiles`
// until a placement reaches it.
std::expected<PreparedPlacement, PlacementError> prepare_placement(const low::LowProgram& program);

}  // namespace zur_codegen::place
