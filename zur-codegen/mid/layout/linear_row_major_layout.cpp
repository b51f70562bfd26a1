/*
 * Builds a layout value directly from its fields, with one linear axis tiling that accounts for
 * all tiles.
 */
#include "zur-codegen/mid/layout/linear_row_major_layout.hpp"

#include <optional>

namespace zur_codegen::mid::layout {

Layout linear_row_major_layout(std::uint16_t tiles, std::uint32_t block) {
  // One replica and no explicit stride give an implied stride of 1, so partition i lies on tile i.
  // The single axis has as many partitions as there are tiles, which satisfies the tile count rule
  // for any `tiles`.
  return Layout{.order = ElementOrder{ElementOrder::RowMajor{}},
                .tiling = TensorTiling{.tile_count = tiles,
                                       .replicas = 1,
                                       .axes = {AxisTiling{.axis = TensorAxis{TensorAxis::Linear{}},
                                                           .partitions = tiles,
                                                           .padding_groups = 1,
                                                           .block_size = block,
                                                           .padding_multiple = block,
                                                           .shard_padding_multiple = 1,
                                                           .padding = Padding::Reject,
                                                           .tile_stride = std::nullopt}}},
                .memory_class = MemoryClass::Zur21Standard};
}

}  // namespace zur_codegen::mid::layout
