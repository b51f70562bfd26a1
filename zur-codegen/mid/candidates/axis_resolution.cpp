/*
 * Resolves axis references to dimension indices, checking the range first so that `rank - index`
 * cannot wrap, and finds tilings through that result.
 */
#include "zur-codegen/mid/candidates/axis_resolution.hpp"

#include <variant>

namespace zur_codegen::mid::candidates {

std::optional<std::size_t> resolve_axis(const layout::TensorAxis& axis, std::size_t rank) {
  if (const auto* start = std::get_if<layout::TensorAxis::FromStart>(&axis.value)) {
    if (start->index < rank) return start->index;
    return std::nullopt;
  }
  if (const auto* end = std::get_if<layout::TensorAxis::FromEnd>(&axis.value)) {
    if (end->index >= 1 && end->index <= rank) return rank - end->index;
    return std::nullopt;
  }
  return std::nullopt;
}

layout::AxisTiling* first_tiling_on(std::span<layout::AxisTiling> axes, std::size_t dimension, std::size_t rank) {
  for (auto& tiling : axes) {
    // An axis that resolves to nothing compares unequal to any dimension, so it is passed over.
    if (resolve_axis(tiling.axis, rank) == dimension) return &tiling;
  }
  return nullptr;
}

}  // namespace zur_codegen::mid::candidates
