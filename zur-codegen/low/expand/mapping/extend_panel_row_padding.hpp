// Carries the padding rows that complete a partial panel row along with a
// view pair that ends at the last row of both tensors, so that panel copies
// can move whole panels: both views' rows-axis physical ends rise by the
// rows both sides still need to reach a panel boundary (counted from each
// shard's start), as far as both shards have padding rows to give.
#pragma once

#include <span>

#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_codegen::low::expand::mapping {

// Never fails: a view of fewer than two axes, a side without an exchange
// panel shape, a view that stops short of its tensor's last row or lies
// outside its shard leaves both boxes as they are. Only the rows axis (the
// next-to-last) of each box can change, and only its physical end.
void extend_panel_row_padding(const graph::BlockValue& source_shard, std::span<mid::layout::ShardExtent> source_view,
                              const graph::BlockValue& destination_shard,
                              std::span<mid::layout::ShardExtent> destination_view);

}  // namespace zur_codegen::low::expand::mapping
