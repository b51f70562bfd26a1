// The view a compute primitive's operand reads: its shard narrowed to the
// operand window of the primitive (the whole shard for an empty window).
#pragma once

#include <expected>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/mid/primitive.hpp"

namespace zur_codegen::low::expand::primitive {

// Each window range narrows the extent at its axis position; the failures
// of `buffers::narrow_view`.
std::expected<graph::ShardView, ExpansionError> window(const TileGraphBuilder& builder, graph::BlockValueId shard,
                                                       const mid::primitive::OperandWindow& window);

}  // namespace zur_codegen::low::expand::primitive
