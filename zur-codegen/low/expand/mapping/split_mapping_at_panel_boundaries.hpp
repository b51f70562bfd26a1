// Cuts a view pair into pieces that each stay inside one exchange panel of
// the source shard and one of the destination shard, so that every piece is
// a run of whole panel rows or columns on both sides. Panel boundaries are
// counted from each shard's own start, not from the tensor's origin.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/mapping/view_pair.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_codegen::low::expand::mapping {

// One axis of a source view and of a destination view, with equal logical
// and physical lengths, cut at every multiple of `source_unit` from
// `source_base` and of `destination_unit` from `destination_base`. The pieces
// cover [start, physical_end) of both sides in order; a piece's logical end
// is clamped into its own range, so pieces past the logical end are padding
// only. InvalidOperatorPlan for unequal lengths, a view starting before its
// base, a zero unit or an extent whose ends run backwards.
std::expected<std::vector<std::pair<mid::layout::ShardExtent, mid::layout::ShardExtent>>, ExpansionError>
split_axis_at_panel_boundaries(const mid::layout::ShardExtent& source, std::uint32_t source_base,
                               std::uint32_t source_unit, const mid::layout::ShardExtent& destination,
                               std::uint32_t destination_base, std::uint32_t destination_unit);

// The view pair, its row padding extended first, cut on the rows axis and
// then on the columns axis (the last two axes of each view): one pair per
// (row piece, column piece), row pieces outer. Both views must have at
// least two axes, as many as their shards, exactly one element on every
// leading axis, and both shards an exchange panel shape; anything else is
// InvalidOperatorPlan naming the destination shard's tile.
std::expected<std::vector<ViewPair>, ExpansionError> split_mapping_at_panel_boundaries(
    const graph::BlockValue& source_shard, graph::ShardView source, const graph::BlockValue& destination_shard,
    graph::ShardView destination);

}  // namespace zur_codegen::low::expand::mapping
