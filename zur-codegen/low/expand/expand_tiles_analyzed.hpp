// The entry of tile expansion: turns one planned mid-level program into its
// frozen tile graph, with adjacent on-tile copies merged, multicast relays
// chosen and the whole graph priced by the cost model.
#pragma once

#include <expected>
#include <memory>

#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::low::expand {

// `checkpoints` adds a diagnostic checkpoint after each graph operation of
// the top level. The caller gives up its reference to `cache`; expansions on
// several threads may share one. EmptyTileGroup for a program without tiles
// (before anything else); UnknownValue for an input, then an output, without
// shards; the errors of the region, relay selection and pricing. Nothing is
// kept of a failed expansion. Logs "built and costed logical tile schedule"
// with the build, simplify and cost times.
std::expected<std::shared_ptr<const graph::TileGraph>, ExpansionError> expand_tiles_analyzed(
    const mid::MidProgram& program, bool checkpoints, std::shared_ptr<cache::ExpansionCache> cache,
    estimate::geometry::GeometryAnalysis& analysis);

}  // namespace zur_codegen::low::expand
