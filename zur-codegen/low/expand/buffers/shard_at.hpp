// The builder's shard behind an id. Every id an expansion step holds comes
// from the builder's own table, so one outside it is a bug, not bad input.
#pragma once

#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::buffers {

inline const graph::BlockValue& shard_at(const TileGraphBuilder& builder, graph::BlockValueId shard) {
  ZUR_ASSERT(shard.index < builder.values.size(), "shard id outside the builder's table");
  return builder.values[shard.index];
}

}  // namespace zur_codegen::low::expand::buffers
