// The default price of one exchange phase before it is scheduled: the
// busiest sender or receiver at 4 bytes a cycle plus 600, or 160 cycles per
// chunk at the tile handling the most chunks, whichever is larger. Senders
// are paired (tiles 2k and 2k + 1), as they share the exchange's send path.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::estimate::program {

// 0 for a phase that moves nothing.
std::expected<std::uint64_t, low::expand::ExpansionError> phase_cycles(
    const low::graph::TileGraph& graph, std::span<const low::graph::LogicalExchange> exchanges,
    geometry::GeometryAnalysis& analysis);

}  // namespace zur_codegen::estimate::program
