// The layout conversions of F16 matrices between row-major order and the
// matrix-unit and block-major orders: rearranges (row-major into an order)
// and unpacks (an order into row-major), over a batch of matrices.
//
// Amp(Left) and Amp(Output) keep their column groups outermost, ahead of the
// batch: the batch's matrices are stacked into one matrix of batch × rows
// rows. Every other order stores the matrices one after another.
//
// A rearrange reads the row-major side at its logical sizes (rows of logical
// columns, matrices of logical rows) and writes the ordered side at its
// physical sizes; an unpack reads the ordered side and writes the row-major
// side, both at their physical sizes. Choice of ours: every padding position
// of the written side (a row or column from the logical size up) is 0.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"
#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

// A matrix order other than row-major.
using MatrixOrder = std::variant<AmpRole, BlockMajorOrder>;

// The row and column extents of one matrix, and the number of matrices.
struct MatrixBatch {
  std::uint32_t batch = 1;
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;
};

// Row-major (batch × logical rows × logical columns) into `order`
// (batch × physical rows × physical columns).
std::expected<void, ShapeError> rearrange_f16(std::span<const std::uint16_t> row_major, std::span<std::uint16_t> out,
                                              const MatrixOrder& order, const MatrixBatch& shape);

// `order` (batch × physical rows × physical columns) into row-major of the
// same physical sizes.
std::expected<void, ShapeError> unpack_f16(std::span<const std::uint16_t> ordered, std::span<std::uint16_t> row_major,
                                           const MatrixOrder& order, const MatrixBatch& shape);

}  // namespace zur_sim::device::natives::kernels
