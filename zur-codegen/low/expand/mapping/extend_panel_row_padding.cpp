#include "zur-codegen/low/expand/mapping/extend_panel_row_padding.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zur_codegen::low::expand::mapping {

using mid::layout::ShardExtent;

namespace {

// The rows still needed to reach the next panel boundary, and the padding
// rows the shard has beyond the view's logical end; none when the view does
// not end at its tensor's last row or does not lie in its shard.
struct RowRoom {
  std::uint32_t need = 0;
  std::uint32_t room = 0;
};

std::optional<RowRoom> row_room(const graph::BlockValue& shard, const ShardExtent& rows, std::size_t axis,
                                std::uint32_t panel_rows) {
  const auto& dims = shard.tensor_type.shape.dims;
  if (axis >= dims.size() || axis >= shard.extents.size()) return std::nullopt;
  if (rows.logical_end != dims[axis]) return std::nullopt;
  const ShardExtent& own = shard.extents[axis];
  if (rows.logical_end < own.start || rows.logical_end > own.physical_end) return std::nullopt;
  const std::uint32_t end = rows.logical_end - own.start;
  return RowRoom{.need = (panel_rows - end % panel_rows) % panel_rows, .room = own.physical_end - rows.logical_end};
}

}  // namespace

void extend_panel_row_padding(const graph::BlockValue& source_shard, std::span<ShardExtent> source_view,
                              const graph::BlockValue& destination_shard, std::span<ShardExtent> destination_view) {
  if (source_view.size() < 2 || destination_view.size() < 2) return;
  const auto source_panel = source_shard.tensor_type.format.exchange_panel_shape();
  const auto destination_panel = destination_shard.tensor_type.format.exchange_panel_shape();
  if (!source_panel || !destination_panel) return;

  const std::size_t i = source_view.size() - 2;
  const std::size_t j = destination_view.size() - 2;
  const auto source = row_room(source_shard, source_view[i], i, source_panel->rows);
  const auto destination = row_room(destination_shard, destination_view[j], j, destination_panel->rows);
  if (!source || !destination) return;

  const std::uint32_t extra = std::min({source->need, destination->need, source->room, destination->room});
  // Neither sum wraps: `extra` is at most each shard's room past the view's logical end.
  source_view[i].physical_end = std::max(source_view[i].physical_end, source_view[i].logical_end + extra);
  destination_view[j].physical_end =
      std::max(destination_view[j].physical_end, destination_view[j].logical_end + extra);
}

}  // namespace zur_codegen::low::expand::mapping
