#include "zur-codegen/mid/candidates/row_grid.hpp"

#include <algorithm>

namespace zur_codegen::mid::candidates {

std::optional<layout::Layout> row_grid(const graph::TensorShape& shape, std::uint16_t tile_count,
                                       std::uint16_t from_end) {
  const std::size_t m = shape.rank();
  if (m == 0) return std::nullopt;
  const std::uint32_t rows = m >= 2 ? shape.dims[m - 2] : shape.dims[0];
  const auto tiles = static_cast<std::uint16_t>(std::max<std::uint32_t>(1, std::min<std::uint32_t>({rows, 65535u, tile_count})));
  return layout::Layout{
      .order = layout::ElementOrder{layout::ElementOrder::RowMajor{}},
      .tiling = layout::TensorTiling{.tile_count = tiles,
                                     .replicas = 1,
                                     .axes = {layout::AxisTiling{.axis = layout::TensorAxis{layout::TensorAxis::FromEnd{from_end}},
                                                                 .partitions = tiles,
                                                                 .padding_groups = 1,
                                                                 .block_size = 1,
                                                                 .padding_multiple = 1,
                                                                 .shard_padding_multiple = 1,
                                                                 .padding = layout::Padding::Reject,
                                                                 .tile_stride = std::nullopt}}},
      .memory_class = layout::MemoryClass::Zur21Standard};
}

op::OperandRequirement plain_requirement(layout::TensorFormat format) {
  return op::OperandRequirement{.format = std::move(format),
                                .alignment = 8,
                                .access_tail_bytes = 0,
                                .local_staging = op::LocalOperandStaging::Direct,
                                .materialization = op::OperandMaterialization::Complete};
}

}  // namespace zur_codegen::mid::candidates
