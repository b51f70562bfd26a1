// Finds the shards of a mid-level value: the one on a given tile, or the one
// covering the same elements as a shard of another value (the initial value
// of a loop argument, the producer of a yield). Both work on shard ids and
// ignore the builder's view aliases.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::low::expand::buffers {

// The value's first shard, in creation order, on `tile`; none when no shard
// is there. UnknownValue when the value has no shards.
std::expected<std::optional<graph::BlockValueId>, ExpansionError> find_local_shard(const TileGraphBuilder& builder,
                                                                                   mid::MidValueId value,
                                                                                   std::uint16_t tile);

// The value's first shard with exactly `shard`'s extents on `shard`'s tile,
// else its first shard with those extents anywhere. UnknownValue when the
// value has no shards or none with those extents.
std::expected<graph::BlockValueId, ExpansionError> corresponding_shard(const TileGraphBuilder& builder,
                                                                       mid::MidValueId value,
                                                                       graph::BlockValueId shard);

}  // namespace zur_codegen::low::expand::buffers
