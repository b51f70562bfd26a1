/*
 * Maps a position p in the stored element order of a matrix to its row and column. The AMP orders
 * and the block-major orders each have an entry function that checks the sizes before any division
 * uses them, then splits p by quotient and remainder into ever smaller blocks. Transposed forms
 * use the same arithmetic with rows and columns exchanged. p is expected to be below rows ×
 * columns; it is not checked here.
 */
#include "zur-codegen/storage/matrix_coordinates.hpp"

#include <utility>

#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::storage {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;

namespace {

// Column (or row) within a group of 16 of the output orders, which store the
// group as 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15.
std::uint32_t output_interleave(std::uint32_t x) { return 2 * ((x >> 2) & 3) + 8 * ((x >> 1) & 1) + (x & 1); }

// rows × group below 2^32, the span of one group of whole rows or columns.
bool group_fits(std::uint32_t size, std::uint32_t group) {
  // Widened before multiplying, since a 32-bit product could wrap: 268,435,456 × 16 would become 0
  // and then serve as a divisor.
  return static_cast<std::uint64_t>(size) * group <= 0xFFFFFFFFull;
}

// Storage runs through bands of row_block rows; in a band through blocks of column_block columns;
// in a block through strips of g rows; in a strip column by column. The caller's checks make m and
// n at least 1, so no division here is by zero.
std::expected<MatrixCoordinate, StorageError> matrix_coordinates(std::uint32_t row_block, std::uint32_t column_block,
                                                                 std::uint32_t g, std::uint32_t columns,
                                                                 std::uint32_t p) {
  const std::uint32_t m = row_block / g;
  // Strips in one band: m for each block across the columns.
  const std::uint64_t n = static_cast<std::uint64_t>(columns / column_block) * m;
  if (n > 0xFFFFFFFFull) return std::unexpected(StorageError::overflow());
  const std::uint32_t block = column_block * g;  // at most 65,535 × 32
  const std::uint64_t k = p / block;
  const std::uint64_t s = p % block;
  // k is the strip and s the place in it. With row_block 16, column_block 4, g 8 and columns 8, m
  // is 2, n is 4 and a strip has 32 elements. p = 244 gives k = 7 and s = 20, so row 16 + 8 + 4 =
  // 28 and column 4 + 2 = 6.
  const std::uint64_t row = row_block * (k / n) + g * ((k % n) % m) + s % g;
  const std::uint64_t column = column_block * ((k % n) / m) + s / g;
  if (row > 0xFFFFFFFFull || column > 0xFFFFFFFFull) return std::unexpected(StorageError::overflow());
  return MatrixCoordinate{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column)};
}

}  // namespace

std::expected<MatrixCoordinate, StorageError> amp_matrix_coordinates(AmpOrder role,
                                                                     const mid::layout::Precision& precision,
                                                                     std::uint32_t rows, std::uint32_t columns,
                                                                     std::uint32_t p) {
  const std::uint32_t g = amp_group_length(precision);
  switch (role) {
    case AmpOrder::Left: {
      if (columns % g != 0) return std::unexpected(StorageError::amp_block(AmpOrder::Left));
      if (!group_fits(rows, g)) return std::unexpected(StorageError::overflow());
      // Must come before the divisions, as a group of zero rows would make the divisor 0.
      if (rows == 0 || columns == 0) return std::unexpected(StorageError::invalid_view());
      const std::uint32_t group = rows * g;
      // Each group of g columns is stored whole, row by row. With rows 4 and g 8 a group has 32
      // elements, so p = 45 is place 13 of group 1: row 1, column 8 + 5 = 13.
      return MatrixCoordinate{(p % group) / g, g * (p / group) + (p % group) % g};
    }
    case AmpOrder::TransposedLeft: {
      // Reported under the untransposed order, whose column rule applies to the rows here.
      if (rows % g != 0) return std::unexpected(StorageError::amp_block(AmpOrder::Left));
      if (!group_fits(columns, g)) return std::unexpected(StorageError::overflow());
      if (rows == 0 || columns == 0) return std::unexpected(StorageError::invalid_view());
      const std::uint32_t group = columns * g;
      return MatrixCoordinate{g * (p / group) + (p % group) % g, (p % group) / g};
    }
    case AmpOrder::TransposedRight: {
      if (columns % g != 0 || rows % 16 != 0) return std::unexpected(StorageError::invalid_view());
      if (rows == 0 || columns == 0) return std::unexpected(StorageError::invalid_view());
      const std::uint32_t n = columns / g;
      const std::uint32_t k = p / (16 * g);
      // Blocks of 16 rows by g columns, running across the columns first. With g 8 and columns 16,
      // n is 2; p = 300 gives k = 2 and place 44 in the block, so row 16 + 5 = 21 and column 4.
      return MatrixCoordinate{16 * (k / n) + (p % (16 * g)) / g, g * (k % n) + p % g};
    }
    case AmpOrder::Output: {
      if (columns % 16 != 0) return std::unexpected(StorageError::amp_block(AmpOrder::Output));
      if (!group_fits(rows, 16)) return std::unexpected(StorageError::overflow());
      if (rows == 0 || columns == 0) return std::unexpected(StorageError::invalid_view());
      const std::uint32_t group = 16 * rows;
      // The interleave reads only the low four bits, and `group` is a multiple of 16, so passing p
      // % group equals passing p % 16. With 3 rows, p = 54 is place 6 of group 1: row 0, column 16
      // + 10 = 26.
      return MatrixCoordinate{(p % group) / 16, 16 * (p / group) + output_interleave(p % group)};
    }
    case AmpOrder::TransposedOutput: {
      if (rows % 16 != 0) return std::unexpected(StorageError::amp_block(AmpOrder::Output));
      if (!group_fits(columns, 16)) return std::unexpected(StorageError::overflow());
      if (rows == 0 || columns == 0) return std::unexpected(StorageError::invalid_view());
      const std::uint32_t group = 16 * columns;
      return MatrixCoordinate{16 * (p / group) + output_interleave(p % group), (p % group) / 16};
    }
  }
  // Reached by a role that no case above names.
  return std::unexpected(StorageError::invalid_view());
}

std::expected<MatrixCoordinate, StorageError> block_major_matrix_coordinates(const BlockMajorOrder& order,
                                                                             const mid::layout::Precision& precision,
                                                                             std::uint32_t rows, std::uint32_t columns,
                                                                             std::uint32_t p) {
  const std::uint32_t g = amp_group_length(precision);
  const bool transposed = std::holds_alternative<BlockMajorOrder::TransposedMatrix>(order.value);
  const auto [row_block, column_block] = std::visit(
      [](const auto& blocks) {
        return std::pair{blocks.row_block, blocks.column_block};
      },
      order.value);
  // The transposed matrix is stored as a Matrix over the swapped sizes.
  if (transposed) std::swap(rows, columns);
  // Used only in the error, which therefore names a transposed order's blocks as a plain Matrix.
  const BlockMajorOrder matrix{BlockMajorOrder::Matrix{.row_block = row_block, .column_block = column_block}};
  // The sizes are already swapped, so a transposed order's row_block must divide the original
  // columns. The zero tests come first because the remainders divide by these blocks.
  if (row_block == 0 || column_block == 0 || rows % row_block != 0 || columns % column_block != 0 ||
      row_block % g != 0) {
    return std::unexpected(StorageError::block_major_block(matrix));
  }
  if (rows == 0 || columns == 0) return std::unexpected(StorageError::invalid_view());
  auto coordinate = matrix_coordinates(row_block, column_block, g, columns, p);
  // Undoes the swap of the sizes, so the caller gets the row and column of the matrix as it was
  // passed in.
  if (coordinate && transposed) std::swap(coordinate->row, coordinate->column);
  return coordinate;
}

void write_debug(zur_common::DebugWriter& w, const MatrixCoordinate& coordinate) {
  w.record("MatrixCoordinate").field("row", coordinate.row).field("column", coordinate.column).finish();
}

}  // namespace zur_codegen::storage
