/*
 * Converts batches of F16 matrices between row-major and an ordered layout, moving the 16-bit
 * patterns without any arithmetic. Both public functions check their span sizes, then hand a
 * lambda to one shared walk, which checks the shape, fetches a coordinate map and visits the
 * ordered positions in sequence. The walk reports its errors before the first visit, so a failed
 * call leaves the destination untouched.
 */
#include "zur-sim/device/natives/kernels/rearrange.hpp"

#include <variant>

#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"

namespace zur_sim::device::natives::kernels {

namespace {

bool stacks_batch(const MatrixOrder& order) {
  const AmpRole* role = std::get_if<AmpRole>(&order);
  return role != nullptr && (*role == AmpRole::Left || *role == AmpRole::Output);
}

// Calls visit(position in the ordered storage, matrix, row, column) for every
// element of the ordered side, in storage order.
template <class Visit>
std::expected<void, ShapeError> walk_ordered(const MatrixOrder& order, const MatrixBatch& shape, Visit&& visit) {
  // A logical size above the physical one would leave elements with no place in the ordered side.
  if (shape.logical_rows > shape.physical_rows || shape.logical_columns > shape.physical_columns) {
    return std::unexpected(ShapeError::parameter());
  }
  const bool stacked = stacks_batch(order);
  const std::uint64_t rows64 =
      stacked ? static_cast<std::uint64_t>(shape.batch) * shape.physical_rows : shape.physical_rows;
  const std::uint64_t matrix64 = rows64 * shape.physical_columns;
  // Testing rows64 as well matters: once it fits 32 bits, its product with a 32-bit column count
  // cannot wrap 64 bits, so matrix64 can be relied on.
  if (rows64 > 0xFFFFFFFFull || matrix64 > 0xFFFFFFFFull) return std::unexpected(ShapeError::overflow());
  const auto rows = static_cast<std::uint32_t>(rows64);
  const auto matrix = static_cast<std::uint32_t>(matrix64);
  const std::uint32_t matrices = stacked ? 1 : shape.batch;
  // An empty batch or matrix succeeds with nothing visited; the map lookup below would report
  // EmptyMatrix instead. For a stacked order a zero batch shows up here as matrix == 0.
  if (matrices == 0 || matrix == 0) return {};
  const auto map = std::holds_alternative<AmpRole>(order)
                       ? amp_coordinate_map(std::get<AmpRole>(order), ElementType::F16, rows, shape.physical_columns)
                       : block_major_coordinate_map(std::get<BlockMajorOrder>(order), ElementType::F16, rows,
                                                    shape.physical_columns);
  if (!map) return std::unexpected(map.error());
  const CoordinateMap& coordinates = **map;
  for (std::uint32_t m = 0; m < matrices; ++m) {
    for (std::uint32_t p = 0; p < matrix; ++p) {
      const MatrixCoordinate at = coordinates[p];
      // A stacked map's rows run through the whole batch: with 16 physical rows, stacked row 21 is
      // row 5 of matrix 1.
      const std::uint32_t batch_index = stacked ? at.row / shape.physical_rows : m;
      const std::uint32_t row = stacked ? at.row % shape.physical_rows : at.row;
      visit(static_cast<std::uint64_t>(m) * matrix + p, batch_index, row, at.column);
    }
  }
  return {};
}

std::uint64_t ordered_elements(const MatrixBatch& shape) {
  return static_cast<std::uint64_t>(shape.batch) * shape.physical_rows * shape.physical_columns;
}

}  // namespace

std::expected<void, ShapeError> rearrange_f16(std::span<const std::uint16_t> row_major, std::span<std::uint16_t> out,
                                              const MatrixOrder& order, const MatrixBatch& shape) {
  const std::uint64_t source = static_cast<std::uint64_t>(shape.batch) * shape.logical_rows * shape.logical_columns;
  if (row_major.size() < source || out.size() < ordered_elements(shape)) {
    return std::unexpected(ShapeError::span_size());
  }
  return walk_ordered(order, shape, [&](std::uint64_t p, std::uint32_t m, std::uint32_t row, std::uint32_t column) {
    const bool inside = row < shape.logical_rows && column < shape.logical_columns;
    // The source is indexed with logical strides: for 3 × 5 logical sizes, matrix 1, row 2, column
    // 3 is element (1 · 3 + 2) · 5 + 3 = 28.
    out[p] =
        inside ? row_major[(static_cast<std::uint64_t>(m) * shape.logical_rows + row) * shape.logical_columns + column]
               : std::uint16_t{0};
  });
}

std::expected<void, ShapeError> unpack_f16(std::span<const std::uint16_t> ordered, std::span<std::uint16_t> row_major,
                                           const MatrixOrder& order, const MatrixBatch& shape) {
  if (ordered.size() < ordered_elements(shape) || row_major.size() < ordered_elements(shape)) {
    return std::unexpected(ShapeError::span_size());
  }
  return walk_ordered(order, shape, [&](std::uint64_t p, std::uint32_t m, std::uint32_t row, std::uint32_t column) {
    const bool inside = row < shape.logical_rows && column < shape.logical_columns;
    // Physical strides here, so padding has its own slots in the output and is overwritten with 0,
    // whatever the ordered side held there.
    row_major[(static_cast<std::uint64_t>(m) * shape.physical_rows + row) * shape.physical_columns + column] =
        inside ? ordered[p] : std::uint16_t{0};
  });
}

}  // namespace zur_sim::device::natives::kernels
