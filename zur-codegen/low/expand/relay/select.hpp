// Multicast relay selection: in every exchange phase, groups of transfers
// that each multicast a piece of the same destination shards are replaced by
// gathers into relay shards on spare tiles (one per panel of the
// destination) and one multicast per relay, so each destination receives one
// transfer per panel instead of one per piece. A phase is rewritten only when
// its estimated cycles do not grow and its peak exchange-table bytes,
// relay buffers included, strictly shrink; otherwise it and the shard table
// stay exactly as they were. Phases are never added, removed or reordered.
#pragma once

#include <expected>

#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::low::expand::relay {

// `analysis` is the memo the graph's final costing uses afterwards. Fails
// with IdOverflow or a storage overflow for a relay shard that cannot be
// numbered or sized, or with the error of a phase estimate.
std::expected<void, ExpansionError> select(graph::TileGraph& graph, estimate::geometry::GeometryAnalysis& analysis);

}  // namespace zur_codegen::low::expand::relay
