// Restages the matrix-unit left-order source shards of a conversion into
// row-major order on their own tiles before they send. A left-order shard
// keeps each row of a piece in short runs spread over its panels, so every
// piece it sends would cross the exchange as many small transfers (an
// all-to-all of such pieces gives a phase no scheduler places in reasonable
// time); read from a row-major copy, each piece of a row-major destination is
// one contiguous run.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/mapping/view_pair.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"

namespace zur_codegen::low::expand::conversion {

// Every source shard in `Amp` `Left` order that some pair sends to another
// tile gets a row-major staging shard on its tile (same tensor, extents and
// precision), filled by on-tile copies in semantic order appended to
// `operations`; every pair reading such a shard then reads the same extents
// of its staging shard. Shards that only feed their own tile, and shards in
// any other order, are left as they are. IdOverflow when the shard or copy
// table is full and the copy cache's errors, each returned as it is; the
// shards and copies made so far stay.
std::expected<void, ExpansionError> stage_amp_left_sources(TileGraphBuilder& builder,
                                                           std::vector<mapping::ViewPair>& pairs,
                                                           std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::conversion
