/*
 * Maps each destination shard back through a view that splits one axis and merges another, and
 * pairs the source pieces it reads with their places in the destination. The offsets first move
 * the destination into a window over the view's output, which is clipped to the output shape. One
 * of two `Mapper` methods, chosen by `view.reversed`, then slices the window, maps each slice to a
 * source box and looks up the shards owning it. Each piece is translated back to output
 * coordinates before `pair` removes the offsets and appends to the shared list.
 */
#include "zur-codegen/low/expand/materialize/window_view_mappings.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "zur-codegen/low/expand/materialize/copy_window.hpp"
#include "zur-codegen/low/expand/ownership/copy_regions.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::low::expand::materialize {
namespace {

namespace layout = mid::layout;
using Extents = std::vector<layout::ShardExtent>;
using zur_codegen::graph::view::IndexRange;

std::unexpected<ExpansionError> invalid_plan() {
  return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
}

// Judged by the logical end, so a window holding nothing but padding is empty too. Clipping can
// leave the start beyond the end, as in 10..8, hence the comparison by order rather than equality.
bool logically_empty(const layout::ShardExtent& extent) { return extent.start >= extent.logical_end; }

// The state shared by the boxes of one copy.
struct Mapper {
  TileGraphBuilder& builder;
  ownership::CopyRegions regions;
  // The shapes, the view and `pairs` are borrowed from the calling function, so a `Mapper` must
  // not outlive that call.
  const zur_codegen::graph::TensorShape& source_shape;
  const zur_codegen::graph::TensorShape& out;
  const zur_codegen::graph::view::AxisFactorView& view;
  std::span<const std::uint32_t> offsets;
  std::vector<mapping::ViewPair>& pairs;

  // Takes `source_box` in source coordinates and `target` in output coordinates with the offsets
  // still in it; the offsets apply to the destination side alone.
  std::expected<void, ExpansionError> pair(graph::BlockValueId s, Extents source_box, graph::BlockValueId d,
                                           Extents target) {
    auto shifted = remove_offsets(std::move(target), offsets);
    if (!shifted) return std::unexpected(std::move(shifted.error()));
    pairs.push_back(mapping::ViewPair{source_view(builder, s, std::move(source_box)),
                                      graph::ShardView{d, std::move(*shifted)}});
    return {};
  }

  // One box per merge index; the split axis maps by one shift δ.
  std::expected<void, ExpansionError> forward(graph::BlockValueId d, std::uint16_t tile, const Extents& window) {
    const std::size_t split = view.split_axis;
    const std::size_t merge = view.merge_axis;
    const std::uint64_t width = out.dims[split];
    for (std::uint32_t m = window[merge].start; m < window[merge].logical_end; ++m) {
      Extents box = window;
      // The slice is one index thick and carries no padding along the merge axis.
      box[merge] = {box[merge].axis, m, m + 1, m + 1};
      auto mapped = view.source_extents(source_shape, out, box);
      if (!mapped) return invalid_plan();
      const auto& [source_box, delta] = *mapped;
      // Summed in 64 bits because δ plus the row width may pass 32 bits.
      const std::uint64_t row_end = std::uint64_t{delta} + width;
      for (ownership::OwnedPiece& found : regions.intersections(source_box, tile)) {
        Extents read = std::move(found.extents);
        Extents target = read;
        target[merge] = box[merge];
        // Undoes the shift on the split axis: with δ 12, a piece 13..15 of the source is 1..3 of
        // the output row.
        target[split].start -= delta;
        target[split].logical_end -= delta;
        target[split].physical_end -= delta;
        const layout::ShardExtent& own = builder.values[found.shard.index].extents[split];
        // Padding may join the copy only if the piece is a whole row and the shard holds exactly
        // that row along the split axis. In a shard with several rows, the positions after
        // `row_end` would be elements of the next row, not padding.
        if (read[split].start == delta && read[split].logical_end == row_end && own.start == delta &&
            own.logical_end == row_end) {
          const std::uint64_t own_padding = zur_common::saturating_sub<std::uint64_t>(own.physical_end, row_end);
          const std::uint64_t window_padding =
              zur_common::saturating_sub(window[split].physical_end, window[split].logical_end);
          // Takes the smaller padding so that neither side is overrun. With δ 12 and width 6, a
          // shard ending physically at 20 has 2 to spare after 18; a window 0..6 padded to 7 has
          // 1, so both physical ends grow by 1.
          const auto pad = static_cast<std::uint32_t>(std::min<std::uint64_t>(own_padding, window_padding));
          const auto read_end = zur_common::checked_add(read[split].physical_end, pad);
          const auto target_end = zur_common::checked_add(target[split].physical_end, pad);
          if (!read_end || !target_end) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
          read[split].physical_end = *read_end;
          target[split].physical_end = *target_end;
        }
        auto paired = pair(found.shard, std::move(read), d, std::move(target));
        if (!paired) return paired;
      }
    }
    return {};
  }

  // One box per merge index and source block of the split axis.
  std::expected<void, ExpansionError> reversed(graph::BlockValueId d, std::uint16_t tile, const Extents& window) {
    const std::size_t split = view.split_axis;
    const std::size_t merge = view.merge_axis;
    const std::uint32_t n = source_shape.dims[split];
    // `n` is the divisor in the block computation below, so a zero-length source axis has to stop
    // here.
    if (n == 0) return invalid_plan();
    for (std::uint32_t m = window[merge].start; m < window[merge].logical_end; ++m) {
      const std::uint32_t end = window[split].logical_end;
      for (std::uint32_t c = window[split].start; c < end;) {
        // Cuts the window at multiples of `n`, so that each chunk stays within one source-length
        // block. With `n` 4, a window 2..9 gives 2..4 at base 0, 4..8 at base 4 and 8..9 at base
        // 8. The block's end is formed in 64 bits since it may pass 32 bits before the minimum
        // brings it back.
        const std::uint32_t base = c - c % n;
        const auto chunk_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{base} + n, end));
        std::vector<IndexRange> box;
        for (const layout::ShardExtent& extent : window) box.emplace_back(extent.start, extent.logical_end);
        box[merge] = {m, m + 1};
        box[split] = {c, chunk_end};
        const auto mapped = view.map_slice(source_shape, out, box);
        if (!mapped) return invalid_plan();
        Extents source_box;
        for (std::size_t i = 0; i < mapped->size(); ++i) {
          const auto [start, stop] = (*mapped)[i];
          source_box.push_back({static_cast<std::uint16_t>(i), start, stop, stop});
        }
        for (ownership::OwnedPiece& found : regions.intersections(source_box, tile)) {
          Extents target = found.extents;
          // The piece is still in source coordinates. Its merge range is replaced by the output
          // index `m`, and its split range moves up by `base`: at base 8, source 0..1 becomes
          // output 8..9.
          target[merge] = {target[merge].axis, m, m + 1, m + 1};
          const auto start = zur_common::checked_add(target[split].start, base);
          const auto logical_end = zur_common::checked_add(target[split].logical_end, base);
          const auto physical_end = zur_common::checked_add(target[split].physical_end, base);
          if (!start || !logical_end || !physical_end) {
            return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
          }
          target[split] = {target[split].axis, *start, *logical_end, *physical_end};
          auto paired = pair(found.shard, std::move(found.extents), d, std::move(target));
          if (!paired) return paired;
        }
        c = chunk_end;
      }
    }
    return {};
  }
};

}  // namespace

std::expected<std::vector<mapping::ViewPair>, ExpansionError> window_view_mappings(
    TileGraphBuilder& builder, std::span<const graph::BlockValueId> sources,
    std::span<const graph::BlockValueId> destinations, const zur_codegen::graph::view::AxisFactorView& view,
    std::span<const std::uint32_t> offsets) {
  std::vector<mapping::ViewPair> pairs;
  // Checked before the sources, so a call with no destinations succeeds even without sources; past
  // the next check `sources.front()` exists.
  if (destinations.empty()) return pairs;
  if (sources.empty()) return invalid_plan();
  const zur_codegen::graph::TensorShape source_shape = builder.values[sources.front().index].tensor_type.shape;
  const auto out = view.output_shape(source_shape);
  if (!out) return invalid_plan();
  Mapper mapper{builder, ownership::CopyRegions(builder.values, sources), source_shape, *out, view, offsets, pairs};

  for (const graph::BlockValueId d : destinations) {
    const graph::BlockValue& destination = builder.values[d.index];
    auto window = copy_window(destination.extents, offsets);
    if (!window) return std::unexpected(std::move(window.error()));
    // Lowers the logical end alone. A window 4..10 over an axis of 8 becomes 4..8 with its
    // physical end unchanged, and `forward` counts the gap as window padding.
    for (std::size_t i = 0; i < std::min(window->size(), out->dims.size()); ++i) {
      (*window)[i].logical_end = std::min((*window)[i].logical_end, out->dims[i]);
    }
    // The view's axes lie inside the source's rank, which the window shares.
    if (view.split_axis >= window->size() || view.merge_axis >= window->size()) return invalid_plan();
    // A window that misses the viewed tensor along some axis (an offset past
    // its end) reads nothing.
    if (std::ranges::any_of(*window, logically_empty)) continue;
    const std::uint16_t tile = destination.tile;
    auto mapped = view.reversed ? mapper.reversed(d, tile, *window) : mapper.forward(d, tile, *window);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
  }
  return pairs;
}

}  // namespace zur_codegen::low::expand::materialize
