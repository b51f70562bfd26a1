#include "zur-codegen/mid/baseline/canonical.hpp"

#include <algorithm>
#include <bit>

#include "zur-codegen/mid/layout/axis_tiling.hpp"
#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/memory_class.hpp"
#include "zur-codegen/mid/layout/tensor_axis.hpp"
#include "zur-codegen/mid/layout/tensor_tiling.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::baseline {

namespace {

// A partition holds at most this many bytes of rows when rows are grouped.
constexpr std::uint64_t kRowBlockBytes = 16384;

layout::Layout row_major(std::uint16_t partitions, layout::TensorAxis axis, std::uint32_t block) {
  layout::AxisTiling tiling{.axis = axis,
                            .partitions = partitions,
                            .padding_groups = 1,
                            .block_size = block,
                            .padding_multiple = block,
                            .shard_padding_multiple = 1,
                            .padding = layout::Padding::Reject,
                            .tile_stride = std::nullopt};
  return layout::Layout{.order = layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                        .tiling = layout::TensorTiling{.tile_count = partitions, .replicas = 1, .axes = {tiling}},
                        .memory_class = layout::MemoryClass::Zur21Standard};
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Partitions of the rows when each holds whole rows, as many as fit
// kRowBlockBytes (a power of two, at least one) but no fewer than needed to
// stay within `tile_count` partitions.
std::uint64_t row_block_partitions(std::uint64_t rows, std::uint64_t row_bytes, std::uint16_t tile_count) {
  // No rows: nothing to spread. Rows of no bytes: they all fit one partition.
  if (rows == 0 || tile_count == 0) return 0;
  if (row_bytes == 0) return 1;
  const std::uint64_t fitting = row_bytes <= kRowBlockBytes ? kRowBlockBytes / row_bytes : 0;
  const std::uint64_t power = std::bit_floor(std::max<std::uint64_t>(fitting, 1));
  const std::uint64_t per_partition = std::max(ceil_div(rows, tile_count), std::min(rows, power));
  return ceil_div(rows, per_partition);
}

}  // namespace

layout::Layout element_block_layout(std::uint64_t elements, const layout::Precision& precision,
                                    std::uint16_t tile_count) {
  std::uint32_t block = 8 / precision.element_size();
  if (elements != 0) {
    while (elements % block != 0) block /= 2;
  }
  const auto partitions = static_cast<std::uint16_t>(std::min<std::uint64_t>(tile_count, elements / block));
  return row_major(partitions, layout::TensorAxis{layout::TensorAxis::Linear{}}, block);
}

layout::Layout canonical(std::span<const std::uint32_t> shape, const layout::Precision& precision,
                         std::uint16_t tile_count, bool capacity_baseline) {
  const std::size_t rank = shape.size();
  if (rank == 0) {
    return row_major(std::min<std::uint16_t>(tile_count, 1), layout::TensorAxis{layout::TensorAxis::Linear{}}, 1);
  }
  if (rank == 1) return element_block_layout(shape[0], precision, tile_count);

  const std::uint64_t rows = shape[rank - 2];
  const layout::TensorAxis axis{layout::TensorAxis::FromEnd{2}};
  if (capacity_baseline) return row_major(static_cast<std::uint16_t>(std::min<std::uint64_t>(tile_count, rows)), axis, 1);

  // Dimensions outside the last two count towards the row: a partition
  // holds the same rows of every outer index.
  std::uint64_t elements = 1;
  for (const std::uint32_t dimension : shape) elements = zur_common::saturating_mul<std::uint64_t>(elements, dimension);
  const std::uint64_t row_bytes = rows == 0 ? 0 : elements / rows * precision.element_size();
  const std::uint64_t partitions = row_block_partitions(rows, row_bytes, tile_count);
  return row_major(static_cast<std::uint16_t>(std::min<std::uint64_t>(partitions, tile_count)), axis, 1);
}

}  // namespace zur_codegen::mid::baseline
