// Whether a tiling's tile numbering is sound: every combination of one
// partition per axis tiling must be held by exactly `replicas` tiles. The
// common, regular numbering is recognised from the strides alone; any other
// is checked by counting every tile.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/mid/layout/tensor_tiling.hpp"

namespace zur_codegen::mid::layout {

// Whether the strides (paired with the axis tilings, those of at least two
// partitions sorted by stride) form a mixed-radix numbering above a divisor of
// `replicas`. Such a mapping holds every partition combination on exactly
// `replicas` tiles, so it needs no further check.
bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides);

// The exact test: counts the holders of every combination over all tiles.
std::expected<void, LayoutError> check_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides);

}  // namespace zur_codegen::mid::layout
