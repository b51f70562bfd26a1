/*
 * Produces views as fresh values: the alias entry or the shard's own extents are copied, then
 * narrowed range by range, while the builder stays unchanged.
 */
#include "zur-codegen/low/expand/buffers/shard_views.hpp"

#include <algorithm>

#include "zur-codegen/low/expand/buffers/shard_at.hpp"

namespace zur_codegen::low::expand::buffers {

graph::ShardView full_view(const TileGraphBuilder& builder, graph::BlockValueId shard) {
  const graph::BlockValue& value = shard_at(builder, shard);
  if (const auto alias = builder.view_aliases.find(shard); alias != builder.view_aliases.end()) return alias->second;
  return graph::ShardView{shard, value.extents};
}

std::expected<graph::ShardView, ExpansionError> narrow_view(const TileGraphBuilder& builder, graph::BlockValueId shard,
                                                            std::span<const ViewRange> ranges) {
  graph::ShardView view = full_view(builder, shard);
  for (const ViewRange& range : ranges) {
    if (range.position >= view.extents.size()) {
      return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    }
    mid::layout::ShardExtent& extent = view.extents[range.position];
    // The bounds are those left by earlier ranges, so a second range at the same position can only
    // narrow further.
    if (range.start < extent.start || range.start >= range.end || range.end > extent.physical_end) {
      return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    }
    // For logical end 10 and physical end 16, range [8, 16) keeps logical end 10. Range [12, 16)
    // gives 12, its own start: a view of padding alone.
    extent.logical_end = std::max(range.start, std::min(extent.logical_end, range.end));
    extent.start = range.start;
    extent.physical_end = range.end;
  }
  return view;
}

}  // namespace zur_codegen::low::expand::buffers
