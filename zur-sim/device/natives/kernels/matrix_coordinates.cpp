/*
 * Tells which matrix row and column sits at each position of a block-ordered buffer. Two families
 * of order are covered: the AMP roles, with a formula for each role, and block-major orders, with
 * one formula that also serves the transposed form. Each can be asked for a single position or for
 * a complete map, which is built by asking for the positions in turn and kept for later requests
 * with the same key. The position itself isn't checked against the matrix size, so callers must
 * stay below rows × columns.
 */
#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"

#include <array>
#include <utility>

#include "zur-sim/device/natives/kernels/shared_maps.hpp"

namespace zur_sim::device::natives::kernels {

namespace {

// The output orders keep a group of 16 as 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12,
// 13, 6, 7, 14, 15: the position within the group to the index it holds.
std::uint32_t output_group_index(std::uint32_t x) { return 2 * ((x >> 2) & 3) + 8 * ((x >> 1) & 1) + (x & 1); }

// `count` whole groups of `group` elements stay below 2^32.
bool group_span_fits(std::uint32_t count, std::uint32_t group) {
  // The callers multiply the same two numbers in 32 bits to get their span, which is right only
  // once this has held.
  return static_cast<std::uint64_t>(count) * group < (std::uint64_t{1} << 32);
}

// One position of a `Matrix` block order over rows × columns.
std::expected<MatrixCoordinate, ShapeError> block_matrix_position(std::uint32_t row_block, std::uint32_t column_block,
                                                                  std::uint32_t group, std::uint32_t columns,
                                                                  std::uint32_t position) {
  // A block is stored as row_block / group bands of group rows, each band
  // column by column; blocks follow each other along a block row, then down.
  const std::uint64_t bands = row_block / group;
  // With row_block 4, column_block 2, group 2 and 4 columns there are 2 bands per block and 4 per
  // block row. The caller has ensured that columns is a nonzero multiple of column_block and
  // row_block one of group, so no divisor here is zero.
  const std::uint64_t bands_per_block_row = static_cast<std::uint64_t>(columns / column_block) * bands;
  const std::uint64_t chunk = static_cast<std::uint64_t>(column_block) * group;
  // k is the band's number in storage order and s the place within that band. In the sizes above a
  // band holds 4 elements, so position 9 gives k = 2 and s = 1.
  const std::uint64_t k = position / chunk;
  const std::uint64_t s = position % chunk;
  const std::uint64_t in_row = k % bands_per_block_row;
  // Skips the whole block rows above, then the bands above within the block, then adds the row
  // inside the band. Position 9 lands in the first band of the second block, at row 1, column 2.
  const std::uint64_t row = row_block * (k / bands_per_block_row) + group * (in_row % bands) + s % group;
  const std::uint64_t column = column_block * (in_row / bands) + s / group;
  // The row count isn't known here, and a position past the end runs on into further block rows,
  // so the results are checked before they are narrowed to 32 bits.
  if (row >= (std::uint64_t{1} << 32) || column >= (std::uint64_t{1} << 32)) {
    return std::unexpected(ShapeError::overflow());
  }
  return MatrixCoordinate{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column)};
}

using MapKey = std::array<std::uint32_t, 6>;

// The static store exists once per type of the coordinates callable, so the two callers below each
// have their own. The key must hold every input the coordinates depend on; otherwise one shape
// would be handed another's map.
template <class Coordinates>
std::expected<SharedCoordinates, ShapeError> shared_map(const MapKey& key, std::uint64_t positions,
                                                        Coordinates&& coordinates) {
  static SharedMaps<MapKey, MatrixCoordinate, ShapeError> maps;
  return maps.get(key, [&]() -> std::expected<CoordinateMap, ShapeError> {
    // Must come before the loop, whose 32-bit counter could never reach a larger bound.
    if (positions > 0xFFFFFFFF) return std::unexpected(ShapeError::overflow());
    CoordinateMap map;
    map.reserve(positions);
    for (std::uint32_t p = 0; p < positions; ++p) {
      auto at = coordinates(p);
      // One failing position drops the whole map, so a partly filled one is never returned. With
      // no positions the loop doesn't run and the map is empty.
      if (!at) return std::unexpected(at.error());
      map.push_back(*at);
    }
    return map;
  });
}

}  // namespace

std::expected<SharedCoordinates, ShapeError> amp_coordinate_map(AmpRole role, ElementType type, std::uint32_t rows,
                                                                std::uint32_t columns) {
  // The AMP order needs only five key words, so the last is a constant 0.
  const MapKey key{0, static_cast<std::uint32_t>(role), static_cast<std::uint32_t>(type), rows, columns, 0};
  return shared_map(key, std::uint64_t{rows} * columns,
                    [&](std::uint32_t p) { return amp_matrix_coordinates(role, type, rows, columns, p); });
}

std::expected<SharedCoordinates, ShapeError> block_major_coordinate_map(const BlockMajorOrder& order,
                                                                        ElementType type, std::uint32_t rows,
                                                                        std::uint32_t columns) {
  // The first word is 1 for the plain form and 2 for the transposed one, which keeps their maps
  // apart when all the sizes agree.
  const MapKey key{1 + std::uint32_t{order.transposed}, order.row_block, order.column_block,
                   static_cast<std::uint32_t>(type), rows, columns};
  return shared_map(key, std::uint64_t{rows} * columns,
                    [&](std::uint32_t p) { return block_major_matrix_coordinates(order, type, rows, columns, p); });
}

std::expected<MatrixCoordinate, ShapeError> amp_matrix_coordinates(AmpRole role, ElementType type, std::uint32_t rows,
                                                                   std::uint32_t columns, std::uint32_t p) {
  const std::uint32_t g = amp_group_length(type);
  switch (role) {
    case AmpRole::Left: {
      if (columns % g != 0) return std::unexpected(ShapeError::block_shape());
      if (!group_span_fits(rows, g)) return std::unexpected(ShapeError::overflow());
      // Zero sizes pass the remainder test above, so they must be caught before the span is used
      // as a divisor.
      if (rows == 0 || columns == 0) return std::unexpected(ShapeError::empty_matrix());
      const std::uint32_t span = rows * g;
      // Groups of g neighbouring columns are stored down all rows before the next column group
      // starts. With g = 4, 2 rows and 8 columns the span is 8, so position 13 is row 5 / 4 = 1
      // and column 4·1 + 5 % 4 = 5.
      return MatrixCoordinate{(p % span) / g, g * (p / span) + (p % span) % g};
    }
    case AmpRole::TransposedLeft: {
      if (rows % g != 0) return std::unexpected(ShapeError::block_shape());
      if (!group_span_fits(columns, g)) return std::unexpected(ShapeError::overflow());
      if (rows == 0 || columns == 0) return std::unexpected(ShapeError::empty_matrix());
      const std::uint32_t span = columns * g;
      // The Left formula with row and column exchanged: 8 rows, 2 columns and g = 4 put position
      // 13 at row 5, column 1.
      return MatrixCoordinate{g * (p / span) + (p % span) % g, (p % span) / g};
    }
    case AmpRole::TransposedRight: {
      if (columns % g != 0 || rows % 16 != 0) return std::unexpected(ShapeError::block_shape());
      if (rows == 0 || columns == 0) return std::unexpected(ShapeError::empty_matrix());
      const std::uint32_t n = columns / g;
      // Blocks of 16 rows by g columns follow each other across the matrix, n to a block row, and
      // each is stored row by row. With g = 4 and 8 columns, position 70 is in block 1 at offset
      // 6, which is row 1, column 4 + 2 = 6.
      const std::uint32_t k = p / (16 * g);
      return MatrixCoordinate{16 * (k / n) + (p % (16 * g)) / g, g * (k % n) + p % g};
    }
    case AmpRole::Output: {
      if (columns % 16 != 0) return std::unexpected(ShapeError::block_shape());
      if (!group_span_fits(rows, 16)) return std::unexpected(ShapeError::overflow());
      if (rows == 0 || columns == 0) return std::unexpected(ShapeError::empty_matrix());
      const std::uint32_t span = 16 * rows;
      // Laid out like Left with groups of 16, but the columns inside a group are permuted. With 2
      // rows, position 53 leaves 21 after one span of 32: row 1, group position 5, which holds
      // index 3, so column 16 + 3 = 19.
      return MatrixCoordinate{(p % span) / 16, 16 * (p / span) + output_group_index(p % span % 16)};
    }
    case AmpRole::TransposedOutput: {
      if (rows % 16 != 0) return std::unexpected(ShapeError::block_shape());
      if (!group_span_fits(columns, 16)) return std::unexpected(ShapeError::overflow());
      if (rows == 0 || columns == 0) return std::unexpected(ShapeError::empty_matrix());
      const std::uint32_t span = 16 * columns;
      // The permutation applies to the rows here, since the groups of 16 run down a column.
      return MatrixCoordinate{16 * (p / span) + output_group_index(p % span % 16), (p % span) / 16};
    }
  }
  // Reached only if role holds none of the values handled above.
  return std::unexpected(ShapeError::block_shape());
}

std::expected<MatrixCoordinate, ShapeError> block_major_matrix_coordinates(const BlockMajorOrder& order,
                                                                           ElementType type, std::uint32_t rows,
                                                                           std::uint32_t columns,
                                                                           std::uint32_t position) {
  const std::uint32_t g = amp_group_length(type);
  // The transposed form is the plain form over the swapped sizes, read back
  // with row and column exchanged.
  if (order.transposed) std::swap(rows, columns);
  // The zero tests come first because the remainders divide by the block sizes. In the transposed
  // form row_block is matched against the caller's columns, as the sizes are already swapped.
  if (order.row_block == 0 || order.column_block == 0 || rows % order.row_block != 0 ||
      columns % order.column_block != 0 || order.row_block % g != 0) {
    return std::unexpected(ShapeError::block_shape());
  }
  if (rows == 0 || columns == 0) return std::unexpected(ShapeError::empty_matrix());
  auto coordinate = block_matrix_position(order.row_block, order.column_block, g, columns, position);
  // Undoes the earlier swap, and only when there is a coordinate to exchange; an error passes
  // through unchanged.
  if (coordinate && order.transposed) std::swap(coordinate->row, coordinate->column);
  return coordinate;
}

}  // namespace zur_sim::device::natives::kernels
