// The dimension a tiling axis names in a tensor of a given rank, by the one
// rule every operator expansion uses: `FromStart(k)` is k when k < rank,
// `FromEnd(k)` is rank - k when 1 <= k <= rank, and `Linear` names none.
#pragma once

#include <cstddef>
#include <optional>

#include "zur-codegen/mid/layout/tensor_axis.hpp"

namespace zur_codegen::mid::implementation {

std::optional<std::size_t> axis_index(const layout::TensorAxis& axis, std::size_t rank);

}  // namespace zur_codegen::mid::implementation
