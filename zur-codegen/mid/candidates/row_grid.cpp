/*
 * Builds the simple row-major layout and the plain operand requirement that go together in
 * fallback plans, using the row count to limit the number of tiles.
 */
#include "zur-codegen/mid/candidates/row_grid.hpp"

#include <algorithm>

namespace zur_codegen::mid::candidates {

std::optional<layout::Layout> row_grid(const graph::TensorShape& shape, std::uint16_t tile_count,
                                       std::uint16_t from_end) {
  const std::size_t m = shape.rank();
  if (m == 0) return std::nullopt;
  const std::uint32_t rows = m >= 2 ? shape.dims[m - 2] : shape.dims[0];
  // The result stays between 1 and 65535, so the narrowing loses nothing and even an empty shape
  // gets a tile. With tile_count 64, 10 rows give 10 tiles, 500 rows give 64 and 0 rows give 1.
  const auto tiles = static_cast<std::uint16_t>(std::max<std::uint32_t>(1, std::min<std::uint32_t>({rows, 65535u, tile_count})));
  return layout::tiled_layout(
      layout::ElementOrder{layout::ElementOrder::RowMajor{}}, layout::MemoryClass::Zur21Standard, tiles, 1,
      {layout::plain_axis_tiling(layout::from_end(from_end), tiles, 1, layout::Padding::Reject, std::nullopt)});
}

op::OperandRequirement plain_requirement(layout::TensorFormat format) {
  return op::OperandRequirement{.format = std::move(format),
                                .alignment = 8,
                                .access_tail_bytes = 0,
                                .local_staging = op::LocalOperandStaging::Direct,
                                .materialization = op::OperandMaterialization::Complete};
}

}  // namespace zur_codegen::mid::candidates
