// TensorType::fp8_cast_layout and TensorType::fp8_producer_layout: an FP8
// copy is exchanged in panels 32 elements long, so its shards must consist of
// whole panels along the panel's long side. These rules report that they do
// not apply by an absent layout, never by an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace zur_codegen::mid::layout {
namespace {

constexpr std::uint32_t kFp8PanelLength = 32;

// Resolution for the rules below: none when the layout does not fit the
// shape, is linear or the shape has fewer than `minimum_rank` dimensions.
std::optional<resolved::ResolvedLayout> resolve_cut(const Layout& layout, const graph::TensorShape& shape,
                                                    std::size_t minimum_rank) {
  if (shape.rank() < std::max<std::size_t>(minimum_rank, 1)) return std::nullopt;
  auto resolved = layout.resolve(shape);
  if (!resolved || resolved->is_linear()) return std::nullopt;
  return std::move(*resolved);
}

// The first axis tiling, in list order, that names the last dimension of a
// shape of rank `rank`.
AxisTiling* last_dimension_tiling(Layout& layout, std::size_t rank) {
  for (AxisTiling& tiling : layout.tiling.axes) {
    if (const auto* from_end = std::get_if<TensorAxis::FromEnd>(&tiling.axis.value)) {
      if (from_end->index == 1) return &tiling;
    }
    if (const auto* from_start = std::get_if<TensorAxis::FromStart>(&tiling.axis.value)) {
      if (std::size_t{from_start->index} + 1 == rank) return &tiling;
    }
  }
  return nullptr;
}

void pad_shards_to_panels(AxisTiling& tiling) {
  tiling.shard_padding_multiple = std::max(tiling.shard_padding_multiple, kFp8PanelLength);
}

// Whether the cut dimension `from_end` (1 = last) holds whole panels in every shard.
std::optional<Layout> unchanged_if_whole_panels(const Layout& layout, const graph::TensorShape& shape,
                                                std::size_t from_end) {
  auto resolved = resolve_cut(layout, shape, from_end);
  if (!resolved) return std::nullopt;
  if (!resolved->axes[shape.rank() - from_end].extents_are_multiple_of(kFp8PanelLength)) return std::nullopt;
  return layout;
}

std::optional<Layout> amp_left_cast_layout(const Layout& layout, const graph::TensorShape& shape) {
  auto resolved = resolve_cut(layout, shape, 1);
  if (!resolved) return std::nullopt;
  const resolved::ResolvedAxis& last = resolved->axes.back();
  if (last.extents_are_multiple_of(kFp8PanelLength)) return layout;
  if (!last.complete_panels_except_tail(kFp8PanelLength)) return std::nullopt;
  Layout adjusted = layout;
  AxisTiling* tiling = last_dimension_tiling(adjusted, shape.rank());
  if (tiling == nullptr) return std::nullopt;
  pad_shards_to_panels(*tiling);
  return adjusted;
}

// A row-major layout turned into the AMP left layout of the same tiling,
// with last-dimension shards grown to whole panels; none when a shard is not
// a multiple of 4 elements.
std::optional<Layout> as_amp_left(Layout layout, const graph::TensorShape& shape) {
  auto resolved = resolve_cut(layout, shape, 2);
  if (!resolved) return std::nullopt;
  const resolved::ResolvedAxis& last = resolved->axes.back();
  if (!last.extents.empty()) {
    if (!last.extents_are_multiple_of(4)) return std::nullopt;
    if (!last.extents_are_multiple_of(kFp8PanelLength)) {
      if (AxisTiling* tiling = last_dimension_tiling(layout, shape.rank())) {
        pad_shards_to_panels(*tiling);
      } else {
        layout.tiling.axes.push_back(AxisTiling{.axis = TensorAxis{TensorAxis::FromEnd{1}},
                                                .partitions = 1,
                                                .padding_groups = 1,
                                                .block_size = 1,
                                                .padding_multiple = 1,
                                                .shard_padding_multiple = kFp8PanelLength,
                                                .padding = Padding::Zero,
                                                .tile_stride = std::nullopt});
      }
    }
  }
  layout.order = ElementOrder{ElementOrder::Amp{AmpOrder::Left}};
  return layout;
}

// The FP8 exchange panel of an order: its orientation (32 rows × 16 columns
// or 16 rows × 32 columns), none for orders that are not exchanged in panels.
std::optional<PanelShape> fp8_panel(const Layout& layout) {
  return TensorFormat{.precision = Precision{Precision::F8F143{0}}, .layout = layout}.exchange_panel_shape();
}

bool is_row_major(const ElementOrder& order) { return std::holds_alternative<ElementOrder::RowMajor>(order.value); }

}  // namespace

std::optional<Layout> TensorType::fp8_cast_layout() const {
  const Layout& layout = format.layout;
  if (const auto* block_major = std::get_if<ElementOrder::BlockMajor>(&layout.order.value)) {
    const std::uint16_t row_block =
        std::visit([](const auto& blocks) { return blocks.row_block; }, block_major->order.value);
    if (row_block % kFp8PanelLength != 0) return std::nullopt;
    return layout;
  }
  const auto* amp = std::get_if<ElementOrder::Amp>(&layout.order.value);
  if (amp == nullptr) return layout;
  switch (amp->order) {
    case AmpOrder::Output:
    case AmpOrder::TransposedOutput: return layout;
    case AmpOrder::TransposedRight: return unchanged_if_whole_panels(layout, shape, 1);
    case AmpOrder::TransposedLeft: return unchanged_if_whole_panels(layout, shape, 2);
    case AmpOrder::Left: return amp_left_cast_layout(layout, shape);
  }
  return std::nullopt;
}

std::optional<Layout> TensorType::fp8_producer_layout(const TensorFormat& target) const {
  auto layout = fp8_cast_layout();
  if (!layout) return std::nullopt;
  if (is_row_major(layout->order) && !is_row_major(target.layout.order)) {
    layout = as_amp_left(std::move(*layout), shape);
    if (!layout) return std::nullopt;
  }
  if (layout->order == target.layout.order) return layout;
  if (std::holds_alternative<Precision::F32>(target.precision.value)) return std::nullopt;
  const auto produced = fp8_panel(*layout);
  if (!produced || produced != fp8_panel(target.layout)) return std::nullopt;
  return layout;
}

}  // namespace zur_codegen::mid::layout
