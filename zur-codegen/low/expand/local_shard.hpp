// The shard of a mid-level value on one tile, found in constant time for the
// usual layout (one shard per tile, in tile order) and by a scan otherwise.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::low::expand {

// The value's entry at position `tile` when it lies on `tile`, else its first
// shard on `tile` in creation order; none when the value has no shard there
// (or no shards at all).
std::optional<graph::BlockValueId> local_shard(const TileGraphBuilder& builder, mid::MidValueId value,
                                               std::uint16_t tile);

}  // namespace zur_codegen::low::expand
