// Hand-built layouts shared by the layout tests: the ready-made AMP-left and
// block-major matrix layouts, assembled field by field (checked equal to
// Layout::amp_left and Layout::block_major_matrix).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/mid/layout/layout.hpp"

namespace layout_fixtures {

using namespace zur_codegen::mid::layout;

TensorAxis from_start(std::uint16_t k);
TensorAxis linear();

// An axis tiling with one padding group and a padding multiple equal to its block.
AxisTiling cut(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
               std::optional<std::uint16_t> stride = std::nullopt);

Layout row_major(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes);

// Rows of the next-to-last dimension, one partition per tile; the last
// dimension whole, padded to a multiple of `block`.
Layout amp_left(std::uint16_t block, std::uint16_t tile_count);

// The last dimension in whole 64-column blocks over the tiles; rows in one
// partition padded to a multiple of `row_block`.
Layout block_major_matrix(std::uint16_t row_block, std::uint16_t tile_count);

}  // namespace layout_fixtures
