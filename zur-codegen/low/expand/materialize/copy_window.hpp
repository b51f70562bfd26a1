// Coordinate helpers shared by the copy-primitive mappings: the window of
// source coordinates a destination shard reads (its extents moved by the
// copy's offsets), the way back into destination coordinates, and the view
// that names a source box by the shard actually holding its bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_codegen::low::expand::materialize {

// `extents` with the offset of each axis position (0 past the list) added to
// start, logical end and physical end; IdOverflow when a sum leaves 32 bits.
std::expected<std::vector<mid::layout::ShardExtent>, ExpansionError> copy_window(
    std::span<const mid::layout::ShardExtent> extents, std::span<const std::uint32_t> offsets);

// The inverse of `copy_window`; InvalidOperatorPlan when a coordinate would
// fall below 0, which the mappings never produce for boxes inside a window.
std::expected<std::vector<mid::layout::ShardExtent>, ExpansionError> remove_offsets(
    std::vector<mid::layout::ShardExtent> extents, std::span<const std::uint32_t> offsets);

// `extents` of `shard`, named by the shard of its alias view when it has
// one; the extents stay in tensor coordinates.
graph::ShardView source_view(const TileGraphBuilder& builder, graph::BlockValueId shard,
                             std::vector<mid::layout::ShardExtent> extents);

}  // namespace zur_codegen::low::expand::materialize
