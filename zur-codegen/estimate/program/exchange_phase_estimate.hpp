// The price of one exchange phase's transfer list, which need not be a phase
// of the graph yet (relay selection prices a list before committing it): its
// default cycles and its exchange-table bytes per tile.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::estimate::program {

struct PhaseEstimate {
  std::uint64_t cycles = 0;
  // One per tile of the graph, each a multiple of 8.
  std::vector<std::uint64_t> table_bytes;

  friend bool operator==(const PhaseEstimate&, const PhaseEstimate&) = default;
};

// The list's shards are looked up in `graph`.
std::expected<PhaseEstimate, low::expand::ExpansionError> exchange_phase_estimate(
    const low::graph::TileGraph& graph, std::span<const low::graph::LogicalExchange> exchanges,
    geometry::GeometryAnalysis& analysis);

}  // namespace zur_codegen::estimate::program
