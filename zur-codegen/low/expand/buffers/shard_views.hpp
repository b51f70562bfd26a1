// The views an expansion step reads or writes: a whole shard, or a shard
// narrowed along some of its axes. A shard without storage of its own (an
// entry of the builder's `view_aliases`) is seen through the view of the
// shard that holds its bytes, so every view names real storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"

namespace zur_codegen::low::expand::buffers {

// The element range [start, end) kept at one position of a view's extent list.
struct ViewRange {
  std::size_t position = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const ViewRange&, const ViewRange&) = default;
};

// The aliased view of `shard`, or all of `shard`.
graph::ShardView full_view(const TileGraphBuilder& builder, graph::BlockValueId shard);

// `full_view(shard)` with each range applied in order: the extent at the
// range's position becomes [start, end) physically, its logical end clamped
// into that range. InvalidOperatorPlan for a position past the extents or a
// range that is empty or leaves the extent's [start, physical end).
std::expected<graph::ShardView, ExpansionError> narrow_view(const TileGraphBuilder& builder, graph::BlockValueId shard,
                                                            std::span<const ViewRange> ranges);

}  // namespace zur_codegen::low::expand::buffers
