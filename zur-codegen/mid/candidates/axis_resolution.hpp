// The dimension an axis tiling names in a tensor of a given rank, as plan
// expansion resolves it: `FromStart` k is k when below the rank, `FromEnd` k
// is rank - k for 1 <= k <= rank, and `Linear` names no dimension.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "zur-codegen/mid/layout/axis_tiling.hpp"
#include "zur-codegen/mid/layout/tensor_axis.hpp"

namespace zur_codegen::mid::candidates {

std::optional<std::size_t> resolve_axis(const layout::TensorAxis& axis, std::size_t rank);

// The first axis tiling of `axes` that names dimension `dimension` of a
// tensor of rank `rank`; null when none does.
layout::AxisTiling* first_tiling_on(std::span<layout::AxisTiling> axes, std::size_t dimension, std::size_t rank);

}  // namespace zur_codegen::mid::candidates
