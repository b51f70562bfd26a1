// The estimated cycles and exchange cycles of a whole tile graph, timed as
// bulk-synchronous supersteps: between two exchange phases every tile runs
// its own kernel runs and copies, and every phase is a barrier for all
// tiles. Phases are priced by the caller's list, or else by the default
// phase price over the graph's byte geometry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::estimate::program {

// (cycles, exchange cycles).
using ProgramCycles = std::pair<std::uint64_t, std::uint64_t>;

// `phase_cycles`, when given, is indexed by ExchangePhaseId and covers every
// phase the graph's body names. Fails only while pricing phases by default.
std::expected<ProgramCycles, low::expand::ExpansionError> program_cycles_analyzed(
    const low::graph::TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles,
    geometry::GeometryAnalysis& analysis);

// The same with an analysis of its own.
std::expected<ProgramCycles, low::expand::ExpansionError> program_cycles(
    const low::graph::TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles);

}  // namespace zur_codegen::estimate::program
