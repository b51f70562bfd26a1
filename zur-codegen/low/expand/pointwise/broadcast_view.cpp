/*
 * Takes the source's full view and narrows it extent by extent to the range the output shard
 * covers, giving up as soon as one extent cannot cover it.
 */
#include "zur-codegen/low/expand/pointwise/broadcast_view.hpp"

#include <cstddef>
#include <vector>

#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"

namespace zur_codegen::low::expand::pointwise {

std::optional<graph::ShardView> broadcast_view(const TileGraphBuilder& builder, graph::BlockValueId source,
                                               graph::BlockValueId output) {
  graph::ShardView view = buffers::full_view(builder, source);
  const graph::BlockValue& holder = buffers::shard_at(builder, view.shard);
  const std::vector<mid::layout::ShardExtent>& out = buffers::shard_at(builder, output).extents;
  // An exact match returns before the loop, which would otherwise cut padding by setting the
  // physical end to the logical end.
  if (view.extents == out) return view;
  if (out.size() < holder.extents.size()) return std::nullopt;

  // Source rank 2 against output rank 3 gives offset 1, so source axis 0 pairs with output axis 1.
  const std::size_t offset = out.size() - holder.extents.size();
  const std::vector<std::uint32_t>& dims = holder.tensor_type.shape.dims;
  for (std::size_t j = 0; j < view.extents.size(); ++j) {
    mid::layout::ShardExtent& extent = view.extents[j];
    if (j < dims.size() && dims[j] == 1) {
      // The single element has index 0, so the view must contain it.
      if (extent.start != 0 || extent.logical_end == 0) return std::nullopt;
      extent.logical_end = 1;
      extent.physical_end = 1;
      continue;
    }
    // An aliased view may hold more extents than the output can match.
    if (j + offset >= out.size()) return std::nullopt;
    const mid::layout::ShardExtent& o = out[j + offset];
    // A source range [0, 8) can supply [4, 8) but not [4, 12).
    if (o.start < extent.start || o.logical_end > extent.logical_end) return std::nullopt;
    extent.start = o.start;
    extent.logical_end = o.logical_end;
    extent.physical_end = o.logical_end;
  }
  return view;
}

}  // namespace zur_codegen::low::expand::pointwise
