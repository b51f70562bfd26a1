/*
 * Assembles layouts from plain field values, so tests can state a tiling outright or alter a
 * returned copy. Both ready-made layouts get their axis tilings from `cut`, list the axis that is
 * split over the tiles first, and use a single replica.
 */
#include "zur-codegen/tests/layout_fixtures.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/mid/layout/layout.hpp"

namespace layout_fixtures {

TensorAxis from_start(std::uint16_t k) { return TensorAxis{TensorAxis::FromStart{k}}; }

TensorAxis linear() { return TensorAxis{TensorAxis::Linear{}}; }

AxisTiling cut(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
               std::optional<std::uint16_t> stride) {
  return zur_codegen::mid::layout::plain_axis_tiling(axis, partitions, block, padding, stride);
}

// The counts are stored as given and not compared with `axes`, so the caller keeps them
// consistent; an empty `axes` is accepted too.
Layout row_major(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout{.order = ElementOrder{ElementOrder::RowMajor{}},
                .tiling = TensorTiling{.tile_count = tile_count, .replicas = replicas, .axes = std::move(axes)},
                .memory_class = MemoryClass::Zur21Standard};
}

Layout amp_left(std::uint16_t block, std::uint16_t tile_count) {
  return Layout{.order = ElementOrder{ElementOrder::Amp{AmpOrder::Left}},
                .tiling = TensorTiling{.tile_count = tile_count,
                                       .replicas = 1,
                                       .axes = {cut(from_end(2), tile_count, 1, Padding::Reject),
                                                cut(from_end(1), 1, block, Padding::Zero)}},
                .memory_class = MemoryClass::Zur21Standard};
}

// `row_block` goes into both the element order and the row tiling, so the two agree. For (32, 2)
// the columns get 2 partitions of block 64 with stride 1, and the rows one partition of block 32.
Layout block_major_matrix(std::uint16_t row_block, std::uint16_t tile_count) {
  return Layout{.order = ElementOrder{ElementOrder::BlockMajor{
                    BlockMajorOrder{BlockMajorOrder::Matrix{.row_block = row_block, .column_block = 16}}}},
                .tiling = TensorTiling{.tile_count = tile_count,
                                       .replicas = 1,
                                       .axes = {cut(from_end(1), tile_count, 64, Padding::Zero, 1),
                                                cut(from_end(2), 1, row_block, Padding::Zero)}},
                .memory_class = MemoryClass::Zur21Standard};
}

}  // namespace layout_fixtures
