// Resolution of layouts against shapes. Layout::padded_shape, Layout::resolve,
// TensorTiling::axis_strides and AxisTiling::shard_bounds are implemented in
// resolution.cpp; this header adds the fast test for the common, regular tile
// mapping that lets resolution skip counting every tile.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/mid/layout/tensor_tiling.hpp"

namespace zur_codegen::mid::resolved {

// Whether the strides (paired with the axis tilings, those of at least two
// partitions sorted by stride) form a mixed-radix numbering above a divisor of
// `replicas`. Such a mapping holds every partition combination on exactly
// `replicas` tiles, so it needs no further check.
bool has_regular_tile_mapping(const layout::TensorTiling& tiling, std::span<const std::uint32_t> strides);

}  // namespace zur_codegen::mid::resolved
