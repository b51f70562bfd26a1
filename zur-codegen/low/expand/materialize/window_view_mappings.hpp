// The view pairs of a copy primitive that reads its source through a
// reshaping view (an `AxisFactorView`): every destination shard's window of
// the viewed tensor is cut into boxes that each map to one box of source
// coordinates (one merge-axis index, and for a reversed view one source
// block of the split axis), and each box is read from the source shards
// that own it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/mapping/view_pair.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::low::expand::materialize {

// Pairs destination by destination, in the given order; the source tensor is
// the first source shard's. A destination whose window, cut at the viewed
// shape, is logically empty along any axis gets none. Where a
// whole split-axis row of the view meets a source shard spanning exactly
// that row, the pair keeps the padding both sides have beyond it.
// IdOverflow for a window beyond 32 bits; InvalidOperatorPlan for a view
// without an output shape of the source, or a box without source extents,
// and for destinations without any source shard.
std::expected<std::vector<mapping::ViewPair>, ExpansionError> window_view_mappings(
    TileGraphBuilder& builder, std::span<const graph::BlockValueId> sources,
    std::span<const graph::BlockValueId> destinations, const zur_codegen::graph::view::AxisFactorView& view,
    std::span<const std::uint32_t> offsets);

}  // namespace zur_codegen::low::expand::materialize
