// The exchange-table footprint of a whole tile program before any exchange
// is scheduled: the largest per-tile total of table bytes over all phases
// (recurring tables paid at a reduced rate), the number of phases, and the
// most transfer chunks any tile sends and receives in all phases together.
// The candidate screen rejects programs whose chunk figure is over the limit.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::estimate::exchange_storage {

struct ProgramFootprint {
  std::uint64_t estimated_row_bytes = 0;
  std::uint64_t exchange_phases = 0;
  std::uint64_t maximum_transfer_chunks_per_tile = 0;

  friend bool operator==(const ProgramFootprint&, const ProgramFootprint&) = default;
};

// `analysis` is usually the one the graph's cycle estimate filled. Fails with
// the first geometry error, with no partial figures.
std::expected<ProgramFootprint, low::expand::ExpansionError> program_footprint_analyzed(
    const low::graph::TileGraph& graph, geometry::GeometryAnalysis& analysis);

}  // namespace zur_codegen::estimate::exchange_storage
