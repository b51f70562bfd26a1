// The view of a source shard that a broadcasting pointwise kernel reads
// beside one output shard: axes of length 1 in the source's shape stay at
// their single element, the other axes (matched from the last one) take the
// output shard's range.
#pragma once

#include <optional>

#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"

namespace zur_codegen::low::expand::pointwise {

// The source's full view unchanged when its extents equal the output
// shard's; none when the output has fewer axes than the shard holding the
// source's bytes, or when a source extent cannot supply the output's range.
std::optional<graph::ShardView> broadcast_view(const TileGraphBuilder& builder, graph::BlockValueId source,
                                               graph::BlockValueId output);

}  // namespace zur_codegen::low::expand::pointwise
