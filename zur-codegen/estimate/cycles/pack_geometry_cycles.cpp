/*
 * Picks a packing formula from the element order alone. Most orders cost a fixed rate per element
 * plus a constant, while block-major matrices of a suitable shape are priced by the coefficient
 * panels they fill. For those, the element count is first rounded up to whole groups, so the cost
 * rises in steps.
 */
#include "zur-codegen/estimate/cycles/pack_geometry_cycles.hpp"

#include <variant>

#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::cycles {

namespace {

using zur_common::div_ceil;
using zur_common::saturating_add;
using zur_common::saturating_mul;

// a × n + 11, saturating.
std::uint64_t per_element(std::uint64_t a, std::uint64_t n) {
  return saturating_add<std::uint64_t>(saturating_mul(a, n), 11);
}

}  // namespace

std::uint64_t pack_geometry_cycles(const Geometry& geometry, std::uint64_t elements) {
  using zur_codegen::mid::layout::AmpOrder;
  using zur_codegen::mid::layout::BlockMajorOrder;
  using zur_codegen::mid::layout::ElementOrder;
  const ElementOrder& order = geometry.layout().order;
  if (std::holds_alternative<ElementOrder::RowMajor>(order.value)) return 0;
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) {
    if (amp->order == AmpOrder::Left) return per_element(1, elements);
    if (amp->order == AmpOrder::TransposedRight) return per_element(3, elements);
    return per_element(10, elements);
  }
  const auto& block = std::get<ElementOrder::BlockMajor>(order.value);
  const auto* matrix = std::get_if<BlockMajorOrder::Matrix>(&block.order.value);
  if (matrix != nullptr && matrix->row_block % 16 == 0 && matrix->column_block == 16 && geometry.rank() >= 2) {
    // The rank test above guarantees that both optionals hold a value.
    const std::uint64_t rows = *geometry.trailing_dimension(1);
    const std::uint64_t columns = *geometry.trailing_dimension(0);
    // A zero row block or an empty last dimension has no panel to fill (and
    // would make the group size 0): such geometries take the generic figure.
    if (matrix->row_block != 0 && columns != 0 && rows <= matrix->row_block && columns % 4 == 0 &&
        columns <= UINT32_MAX) {
      // A row block of 32 and 20 columns make a group of 16 × 32 × 2 = 1024 elements, so 1500
      // elements count as 2 groups.
      const std::uint64_t group =
          saturating_mul(saturating_mul<std::uint64_t>(16, matrix->row_block), div_ceil<std::uint64_t>(columns, 16));
      return f16_coefficient_pack_cycles(div_ceil(elements, group), matrix->row_block,
                                         static_cast<std::uint32_t>(columns));
    }
  }
  return per_element(10, elements);
}

std::uint64_t f16_coefficient_pack_cycles(std::uint64_t groups, std::uint16_t rows, std::uint32_t columns) {
  // Exactly 16 columns take the flat 60, where the general formula would give 152.
  const std::uint64_t f = columns == 16 ? 60 : 140 * div_ceil<std::uint64_t>(columns, 16) + 12;
  // Rows are rounded up to twelves in each group: 2 groups of 32 rows make 2 × 3 = 6 panels. With
  // 20 columns f is 292, and the result is 6 × 6 × 292 + 300 = 10812.
  const std::uint64_t panels = saturating_mul(groups, div_ceil<std::uint64_t>(rows, 12));
  return saturating_add<std::uint64_t>(saturating_mul(saturating_mul<std::uint64_t>(panels, 6), f), 300);
}

}  // namespace zur_codegen::estimate::cycles
