// How a tensor is stored and spread over tiles: the order of elements inside
// each shard, the tiling, and the class of tile memory. Resolution against a
// concrete shape (padded_shape, resolve) yields the resolved layout of
// mid/resolved/; the ready-made layouts of the matrix unit's operands,
// block-major storage and attention are defined in layout_factories.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <vector>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/mid/layout/memory_class.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_tiling.hpp"
#include "zur-codegen/mid/resolved/resolved_layout.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Zur21Standard;

  // The padded dimensions, after the full validation of this layout against `shape`.
  std::expected<std::vector<std::uint32_t>, LayoutError> padded_shape(const graph::TensorShape& shape) const;

  // Every dimension's shard extents and tile stride for `shape`.
  std::expected<resolved::ResolvedLayout, LayoutError> resolve(const graph::TensorShape& shape) const;

  // Resolves, then lists every tile's shard extents in tile order.
  std::expected<std::vector<resolved::TileExtents>, LayoutError> shard_extents(const graph::TensorShape& shape) const;

  // Ready-made layouts. They validate nothing: a nonsensical combination of
  // parameters yields a layout that `resolve` refuses.

  // Rows of the next-to-last dimension dealt out one partition per tile; the
  // last dimension whole, padded to a multiple of `block`.
  static Layout amp_left(std::uint16_t block, std::uint16_t tile_count);
  // The last dimension in whole 64-column blocks, partition t on tile t; the
  // rows in one partition padded to a multiple of `row_block`.
  static Layout block_major_matrix(std::uint16_t row_block, std::uint16_t tile_count);

  // A `row_partitions` × `column_partitions` grid of tiles over a GEMM result:
  // tile = column + column_partitions × row, or row + row_partitions × column
  // when `column_major`. One column partition of 64-wide blocks with a row
  // partition per tile takes a compact list of axis tilings that numbers the
  // tiles identically.
  static Layout amp_output_grid(std::uint32_t block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                std::uint16_t column_partitions, bool column_major);
  // The tilings of amp_output_grid in the left-operand order.
  static Layout amp_left_result_grid(std::uint32_t block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                     std::uint16_t column_partitions, bool column_major);
  // The grid over a result stored transposed (logical rows along the last
  // dimension), with the same tile numbering in logical terms.
  static Layout amp_transposed_output_grid(std::uint32_t block, std::uint16_t tile_count,
                                           std::uint16_t row_partitions, std::uint16_t column_partitions,
                                           bool column_major);
  static Layout amp_transposed_left_result_grid(std::uint32_t block, std::uint16_t tile_count,
                                                std::uint16_t row_partitions, std::uint16_t column_partitions,
                                                bool column_major);

  // A left operand cut into row and inner (blocked) partitions, each shard on
  // `replicas` tiles: the replica varies fastest in the tile number, then the
  // inner partition, then the row partition.
  static Layout amp_left_parallel_grid(std::uint16_t block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                       std::uint16_t replicas, std::uint16_t inner_partitions);
  static Layout amp_transposed_left_parallel_grid(std::uint16_t block, std::uint16_t tile_count,
                                                  std::uint16_t row_partitions, std::uint16_t replicas,
                                                  std::uint16_t inner_partitions);

  // Block-major matrix storage over tile = column + column_partitions ×
  // (replica + replicas × row). A tile count beyond 16 bits becomes 0, which
  // resolution refuses as an empty tile group.
  static Layout block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block_size,
                                           std::uint16_t column_partitions, std::uint16_t row_partitions,
                                           std::uint16_t replicas, MemoryClass memory_class);
  static Layout transposed_block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block_size,
                                                      std::uint16_t column_partitions, std::uint16_t row_partitions,
                                                      std::uint16_t replicas, MemoryClass memory_class);

  // Attention operands over tile = outer + outer_partitions × row. A tile
  // count beyond 16 bits becomes 65,535, which resolution refuses as a
  // mismatch with the tiling.
  static Layout attention_key(std::uint16_t outer_partitions, std::uint16_t row_partitions);
  static Layout attention_output(std::uint16_t outer_partitions, std::uint16_t row_partitions);

  friend bool operator==(const Layout&, const Layout&) = default;
};

// The layout of `tile_count` tiles and `replicas` copies with `axes` cut in that order.
Layout tiled_layout(ElementOrder order, MemoryClass memory_class, std::uint16_t tile_count, std::uint16_t replicas,
                    std::vector<AxisTiling> axes);

void write_debug(zur_common::DebugWriter& w, const Layout& layout);
void hash_append(Hasher& h, const Layout& layout);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::Layout> {
  std::size_t operator()(const zur_codegen::mid::layout::Layout& layout) const noexcept;
};
