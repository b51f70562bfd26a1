/*
 * Cuts a destination shard into panels by building up extent lists one axis at a time. The panel
 * width comes from the element order, and a shard that cannot be cut evenly yields none. Padding
 * is left out of the panels.
 */
#include "zur-codegen/low/expand/relay/panels.hpp"

#include <variant>

#include "zur-codegen/storage/shard_storage.hpp"

namespace zur_codegen::low::expand::relay {

namespace {

using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::ShardExtent;

// Every list of `lists` once per extent of `choices`, in order.
std::vector<PanelExtents> split(const std::vector<PanelExtents>& lists, const std::vector<ShardExtent>& choices) {
  std::vector<PanelExtents> out;
  out.reserve(lists.size() * choices.size());
  for (const PanelExtents& list : lists) {
    for (const ShardExtent& choice : choices) {
      out.push_back(list);
      out.back().push_back(choice);
    }
  }
  return out;
}

std::vector<ShardExtent> single_indices(const ShardExtent& extent) {
  // Stops at the logical end, so padding indices get no panel; an empty extent gives no list at
  // all.
  std::vector<ShardExtent> out;
  for (std::uint32_t i = extent.start; i < extent.logical_end; ++i) out.push_back({extent.axis, i, i + 1, i + 1});
  return out;
}

std::vector<ShardExtent> chunks(const ShardExtent& extent, std::uint32_t width) {
  std::vector<ShardExtent> out;
  // The 64-bit counter cannot wrap when the last step passes the 32-bit range. A width of 0 would
  // never advance, so the caller refuses it first.
  for (std::uint64_t c = extent.start; c < extent.logical_end; c += width) {
    const auto start = static_cast<std::uint32_t>(c);
    out.push_back({extent.axis, start, start + width, start + width});
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> panel_width(const graph::BlockValue& destination) {
  const ElementOrder& order = destination.tensor_type.format.layout.order;
  if (std::holds_alternative<ElementOrder::RowMajor>(order.value)) {
    if (destination.extents.empty()) return std::nullopt;
    return destination.extents.back().physical_length();
  }
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) {
    if (amp->order == AmpOrder::Left) return storage::amp_group_length(destination.tensor_type.format.precision);
    if (amp->order == AmpOrder::Output) return 16;
  }
  return std::nullopt;
}

std::optional<std::vector<PanelExtents>> destination_panels(const graph::BlockValue& destination) {
  const std::vector<ShardExtent>& extents = destination.extents;
  if (extents.size() < 2) return std::nullopt;
  const auto width = panel_width(destination);
  if (!width || *width == 0) return std::nullopt;
  const ShardExtent& last = extents.back();
  // Keeps chunks from running past the logical end: with width 16, columns 0..32 make two chunks,
  // while 0..24 is refused.
  if (last.start % *width != 0 || last.logical_end % *width != 0) return std::nullopt;

  // Starts from one empty list, because splitting no lists would yield nothing. Two leading
  // indices and two column chunks then give 2 * 1 * 2 = 4 panels.
  std::vector<PanelExtents> panels = {PanelExtents{}};
  for (std::size_t axis = 0; axis + 2 < extents.size(); ++axis) panels = split(panels, single_indices(extents[axis]));
  const ShardExtent& rows = extents[extents.size() - 2];
  panels = split(panels, {ShardExtent{rows.axis, rows.start, rows.logical_end, rows.logical_end}});
  panels = split(panels, chunks(last, *width));
  if (panels.empty()) return std::nullopt;
  return panels;
}

}  // namespace zur_codegen::low::expand::relay
