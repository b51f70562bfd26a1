/*
 * Turns a symbolic tiling axis into a plain dimension number, giving none for whatever falls
 * outside the rank.
 */
#include "zur-codegen/mid/implementation/axis_index.hpp"

#include <variant>

namespace zur_codegen::mid::implementation {

std::optional<std::size_t> axis_index(const layout::TensorAxis& axis, std::size_t rank) {
  if (const auto* start = std::get_if<layout::TensorAxis::FromStart>(&axis.value)) {
    if (start->index < rank) return start->index;
    return std::nullopt;
  }
  if (const auto* end = std::get_if<layout::TensorAxis::FromEnd>(&axis.value)) {
    // With rank 3, index 1 gives 2, the last dimension; index 0 would give 3, one past it.
    if (end->index >= 1 && end->index <= rank) return rank - end->index;
  }
  return std::nullopt;
}

}  // namespace zur_codegen::mid::implementation
