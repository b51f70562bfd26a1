/*
 * Decides how tensors lie across tiles, for two purposes. One comparison tells whether two types
 * put the same shards on the same tiles, judged on resolved layouts rather than on how the tilings
 * are written. The other function derives, from an output's tiling, the tiling a broadcast input
 * needs so that each tile holds the input elements its output elements use.
 */
#include "zur-codegen/mid/implementation/distribution.hpp"

#include <cstdint>
#include <variant>

#include "zur-common/checked.hpp"

namespace zur_codegen::mid::implementation {

namespace {

// The dimension a tiling axis names in a tensor of rank `rank`; none for the
// linear axis or an index outside the rank.
std::optional<std::size_t> resolve_axis(const layout::TensorAxis& axis, std::size_t rank) {
  if (const auto* start = std::get_if<layout::TensorAxis::FromStart>(&axis.value)) {
    if (start->index < rank) return start->index;
    return std::nullopt;
  }
  if (const auto* end = std::get_if<layout::TensorAxis::FromEnd>(&axis.value)) {
    if (end->index >= 1 && end->index <= rank) return rank - end->index;
  }
  return std::nullopt;
}

}  // namespace

// Answers false whenever sameness cannot be established: a layout that does not resolve, or a
// linear one, never matches, even against itself.
bool same_distribution(const layout::TensorType& a, const layout::TensorType& b) {
  if (a.shape != b.shape || a.format.layout.tiling.tile_count != b.format.layout.tiling.tile_count) return false;
  const auto left = a.format.layout.resolve(a.shape);
  if (!left) return false;
  const auto right = b.format.layout.resolve(b.shape);
  if (!right) return false;
  if (left->is_linear() || right->is_linear()) return false;
  if (left->tile_count != right->tile_count || left->axes.size() != right->axes.size()) return false;
  for (std::size_t i = 0; i < left->axes.size(); ++i) {
    const resolved::ResolvedAxis& x = left->axes[i];
    const resolved::ResolvedAxis& y = right->axes[i];
    if (x.extents != y.extents) return false;
    // With a single partition nothing is ever stepped over, so a differing stride does not matter.
    if (x.extents.size() > 1 && x.stride != y.stride) return false;
  }
  return true;
}

// Dimensions are aligned from the last one. For input [16, 1] and output [8, 16, 32], `offset` is
// 1: an axis on output dimension 1 is kept as input dimension 0, while axes on dimensions 0 and 2
// become replicas.
std::optional<layout::TensorTiling> pointwise_input_tiling(const graph::TensorShape& input,
                                                           const layout::TensorType& output) {
  const layout::TensorTiling& tiling = output.format.layout.tiling;
  // Equal shapes take the tiling over whole, including a linear axis, which the loop below would
  // refuse.
  if (input == output.shape) return tiling;
  const std::size_t n = input.rank();
  const std::size_t a = output.shape.rank();
  if (n > a) return std::nullopt;
  const std::size_t offset = a - n;
  const auto strides = tiling.axis_strides();
  if (!strides) return std::nullopt;

  layout::TensorTiling result{.tile_count = tiling.tile_count, .replicas = tiling.replicas, .axes = {}};
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    const layout::AxisTiling& axis = tiling.axes[i];
    const auto m = resolve_axis(axis.axis, a);
    if (!m) return std::nullopt;
    if (*m >= offset && input.dims[*m - offset] != 1) {
      const auto stride = zur_common::checked_cast<std::uint16_t>((*strides)[i]);
      const auto index = zur_common::checked_cast<std::uint16_t>(*m - offset);
      if (!stride || !index) return std::nullopt;
      layout::AxisTiling kept = axis;
      kept.axis = layout::TensorAxis{layout::TensorAxis::FromStart{*index}};
      // Fixes the stride the axis has in the output's tiling, so that dropping its neighbours does
      // not move its partitions.
      kept.tile_stride = *stride;
      result.axes.push_back(std::move(kept));
      continue;
    }
    // The input has no extent here to split, so all partitions of the axis hold the same elements:
    // 2 replicas and 4 partitions make 8. The tile count stays unchanged.
    const auto replicas = zur_common::checked_mul<std::uint32_t>(result.replicas, axis.partitions);
    if (!replicas || *replicas > UINT16_MAX) return std::nullopt;
    result.replicas = static_cast<std::uint16_t>(*replicas);
  }
  return result;
}

}  // namespace zur_codegen::mid::implementation
