// The batched matrix product on an explicit tile grid, used by attention for
// both of its products. Tile numbering of the grid: tile = batch + B x
// (column + C x (inner + I x row)); the left operand is replicated over the
// column partitions, the right over the row partitions, and partial products
// of split inner parts meet in a sum.
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/mid/implementation/axis_index.hpp"
#include "zur-codegen/mid/implementation/builder.hpp"
#include "zur-codegen/mid/lowering/narrowing_cast_geometry.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::implementation {

namespace {

using layout::AxisTiling;
using layout::TensorAxis;
using zur_common::checked_mul;
using zur_common::div_ceil;

// `stride` is the distance in tiles between neighbouring partitions of this axis. Passing it
// explicitly lets an operand skip over the tiles that hold its replicas.
AxisTiling grid_axis(std::uint16_t dimension, std::uint16_t partitions, std::uint16_t stride,
                     std::uint32_t block = 1) {
  return layout::plain_axis_tiling(TensorAxis{TensorAxis::FromStart{dimension}}, partitions, block,
                                   layout::Padding::Zero, stride);
}

// The F16 layout the left operand is copied into before it is narrowed into
// `target`: the cast kernel narrows AMP-left shards only into shards 16
// wider, so where it cannot read `target`'s own layout it reads that layout's
// row-major twin, which it can.
layout::Layout narrowing_source(const layout::TensorType& target) {
  const layout::Layout& left = target.format.layout;
  layout::Layout twin = left;
  twin.order = layout::ElementOrder{layout::ElementOrder::RowMajor{}};
  // The twin is used only if the direct narrowing does not fit and narrowing from the twin does.
  // When neither fits, the layout stays as it is.
  if (lowering::narrowing_cast_fits(target.shape, left, left) ||
      !lowering::narrowing_cast_fits(target.shape, twin, left)) {
    return left;
  }
  return twin;
}

}  // namespace

// Works in three stages: it checks the operands and sizes the grid, copies both operands onto the
// grid and narrows them if `fp8` is set, then multiplies and, for split inner parts, sums. The
// last step brings the outcome into `result`, whatever layout the grid left it in.
std::optional<MidValueId> Builder::distributed_product(MidValueId left, MidValueId right,
                                                       const layout::TensorType& result,
                                                       const primitive::ProductAxes& axes, const op::ProductGrid& grid,
                                                       bool fp8, std::int8_t fp8_scale) {
  // Copies rather than references, because the steps appended below can reallocate the values that
  // `type` refers into.
  const layout::TensorType left_type = type(left);
  const layout::TensorType right_type = type(right);
  if (left_type.shape.rank() != 3 || right_type.shape.rank() != 3 || result.shape.rank() != 3) return std::nullopt;
  if (!std::holds_alternative<layout::Precision::F16>(result.format.precision.value)) return std::nullopt;
  if (axis_index(axes.left_inner, 3) != 2 || axis_index(axes.output_column, 3) != 2) return std::nullopt;
  const auto right_inner = axis_index(axes.right_inner, 3);
  if (right_inner != 1 && right_inner != 2) return std::nullopt;
  // `ir` is the right operand's inner dimension and `jr` its column dimension; they are 1 and 2,
  // or 2 and 1 when the right operand is given as [B, columns, inner].
  const std::size_t ir = *right_inner;
  const std::size_t jr = ir == 2 ? 1 : 2;

  const std::uint16_t rows = grid.rows;
  const std::uint16_t columns = grid.columns;
  const std::uint16_t inner_parts = grid.inner;
  if (rows == 0 || columns == 0 || inner_parts == 0) return std::nullopt;
  const auto batch = zur_common::checked_cast<std::uint16_t>(result.shape.dims[0]);
  if (!batch) return std::nullopt;
  // These running products are the grid's strides: columns step by B, inner parts by `x`, rows by
  // `z`. With B = 2, C = 3, I = 2 and R = 4, `x` is 6, `z` is 12 and there are 48 tiles; batch 1,
  // column 2, inner 1, row 3 lands on 1 + 4 + 6 + 36 = 47. A product that overflows 16 bits
  // rejects the grid.
  const auto x = checked_mul<std::uint16_t>(*batch, columns);
  const auto z = x ? checked_mul<std::uint16_t>(*x, inner_parts) : std::nullopt;
  const auto tiles = z ? checked_mul<std::uint16_t>(*z, rows) : std::nullopt;
  if (!tiles) return std::nullopt;

  // Only the valid part is multiplied: the inner extent is the smallest of the left's, the right's
  // and `valid_inner`.
  const std::uint32_t cols = axes.valid_columns.value_or(result.shape.dims[2]);
  std::uint32_t inner = left_type.shape.dims[2];
  if (axes.valid_inner) inner = std::min(*axes.valid_inner, inner);
  inner = std::min(right_type.shape.dims[ir], inner);
  const std::uint32_t element_block = fp8 ? 32 : 16;
  // Every inner part gets the same width, a whole number of element blocks. For an inner extent of
  // 100 over 2 parts in F16, 100 becomes 7 blocks of 16, 4 blocks per part, so `part` is 64 and
  // the padded extent 128.
  const auto rounded = checked_mul(div_ceil(div_ceil(inner, element_block), std::uint32_t{inner_parts}), element_block);
  if (!rounded) return std::nullopt;
  const std::uint32_t part = *rounded;
  const auto padded_inner = checked_mul<std::uint32_t>(inner_parts, part);
  if (!padded_inner) return std::nullopt;

  // Left: rows by row partition, inner by inner partition, on every column partition.
  layout::TensorType left_target = left_type;
  // The left shape itself grows to the padded extent, whereas the right keeps `inner` and leaves
  // the remainder to its tiling's zero padding.
  left_target.shape.dims[2] = *padded_inner;
  left_target.format.precision = layout::Precision{layout::Precision::F16{}};
  left_target.format.layout.order = layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}};
  // No axis has the column stride B, so the tiles along that direction hold the replicas, one per
  // column partition.
  left_target.format.layout.tiling = layout::TensorTiling{
      .tile_count = *tiles,
      .replicas = columns,
      .axes = {grid_axis(0, *batch, 1), grid_axis(1, rows, *z), grid_axis(2, inner_parts, *x, part)}};

  // Right: inner by inner partition, columns by column partition, on every row partition.
  std::optional<layout::ElementOrder> right_order;
  if (ir == 2) {
    right_order = layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::TransposedRight}};
  } else if (const auto row_block = zur_common::checked_cast<std::uint16_t>(part)) {
    right_order = layout::ElementOrder{layout::ElementOrder::BlockMajor{
        layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{.row_block = *row_block, .column_block = 16}}}};
  }
  if (!right_order) return std::nullopt;
  layout::TensorType right_target = right_type;
  right_target.shape.dims[ir] = inner;
  right_target.shape.dims[jr] = cols;
  right_target.format.precision = layout::Precision{layout::Precision::F16{}};
  // Here the stride `z` is the one without an axis, which replicates the right operand over the
  // row partitions.
  right_target.format.layout = layout::Layout{
      .order = std::move(*right_order),
      .tiling = layout::TensorTiling{.tile_count = *tiles,
                                     .replicas = rows,
                                     .axes = {grid_axis(0, *batch, 1),
                                              grid_axis(static_cast<std::uint16_t>(ir), inner_parts, *x, part),
                                              grid_axis(static_cast<std::uint16_t>(jr), columns, *batch, 16)}},
      .memory_class = layout::MemoryClass::Zur21Interleaved};

  const layout::Precision multiply =
      fp8 ? layout::Precision{layout::Precision::F8F143{fp8_scale}} : layout::Precision{layout::Precision::F16{}};
  layout::TensorType left_source = left_target;
  if (fp8) left_source.format.layout = narrowing_source(left_target);
  // Up to here only types were computed, so the rejections above leave the program unchanged.
  // Either copy is skipped when the operand already sits in an equivalent type.
  const MidValueId left_copy = materialize(left, left_source, {}, true);
  const MidValueId right_copy = materialize(right, right_target, {}, true);
  MidValueId left_placed = left_copy;
  // `cast` keeps the layout of its source, so it serves only when the layouts agree. Without `fp8`
  // they do, and since the copy is already F16 no step is added.
  if (left_source.format.layout == left_target.format.layout) {
    left_placed = cast(left_copy, multiply);
  } else {
    // Narrowing from the twin changes precision and element order in one kernel, so the cast is
    // spelled out with its own result type.
    layout::TensorType narrowed = left_target;
    narrowed.format.precision = multiply;
    left_placed = compute({left_copy}, std::move(narrowed),
                          op::TileKernelSpec{op::TileKernelSpec::Cast{.from = left_target.format.precision, .to = multiply}},
                          std::nullopt, std::nullopt);
  }
  const MidValueId right_placed = cast(right_copy, multiply);

  // The product on the grid; split inner parts along a new leading axis.
  layout::TensorType product = result;
  product.shape.dims[2] = cols;
  product.format.layout.order = layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}};
  product.format.layout.tiling = layout::TensorTiling{
      .tile_count = *tiles,
      .replicas = 1,
      .axes = {grid_axis(0, *batch, 1), grid_axis(1, rows, *z), grid_axis(2, columns, *batch, 16)}};
  if (inner_parts > 1) {
    product.shape.dims.insert(product.shape.dims.begin(), inner_parts);
    // The new leading dimension moves the others up by one: rows go from dimension 1 to 2, and
    // their axis must follow. The strides stay, so every partial product remains on the tile that
    // computes it.
    for (AxisTiling& axis : product.format.layout.tiling.axes) {
      const auto index = axis_index(axis.axis, 3);
      if (!index) return std::nullopt;
      axis.axis = TensorAxis{TensorAxis::FromStart{static_cast<std::uint16_t>(*index + 1)}};
    }
    // Uses the same stride as the inner axis of both operands, which keeps part i of the result
    // with part i of its inputs.
    product.format.layout.tiling.axes.push_back(grid_axis(0, inner_parts, *x));
  }
  const op::TileKernelSpec kernel{op::TileKernelSpec::Gemm{
      .multiply = multiply,
      .accumulate = fp8 ? op::AccumulationPrecision::F16 : op::AccumulationPrecision::F32,
      .mode = op::GemmKernelMode::Initialize,
      .weights = op::GemmWeightLoad::Interleaved,
      .inner_block = part,
      .output_columns = 16 * div_ceil(div_ceil(cols, std::uint32_t{16}), std::uint32_t{columns})}};
  const MidValueId partial = compute({left_placed, right_placed}, std::move(product), kernel, axes, std::nullopt);
  // With one inner part there is nothing to sum, and the product has no extra leading axis to
  // remove.
  if (inner_parts <= 1) return materialize(partial, result, {}, true);

  layout::TensorType summed = result;
  summed.shape.dims[2] = cols;
  // Summing over axis 0 removes the inner-part dimension and already targets the layout of
  // `result`. The final copy therefore appears only if `valid_columns` made the sum narrower than
  // `result`.
  const MidValueId sum = emit({partial}, std::move(summed),
                              primitive::Primitive{primitive::Primitive::Sum{.axis = 0, .staging = op::ReductionStaging{op::ReductionStaging::Complete{}}}});
  return materialize(sum, result, {}, true);
}

}  // namespace zur_codegen::mid::implementation
