// Where an element of a matrix shard sits: from a storage position (an
// element index, not a byte offset) of a rows × columns matrix stored in an
// AMP operand order or block by block, back to its (row, column). Rows and
// columns are the shard's physical sizes, padding included. The kernels
// decode and encode every non-row-major operand through these two maps.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

// The operand roles of the tile's matrix unit.
enum class AmpRole : std::uint8_t { Left, TransposedLeft, TransposedRight, Output, TransposedOutput };

// A matrix stored block by block, `row_block` rows by `column_block` columns;
// the transposed form stores the transposed matrix in the same manner.
struct BlockMajorOrder {
  bool transposed = false;
  std::uint32_t row_block = 0;
  std::uint32_t column_block = 0;
  friend bool operator==(const BlockMajorOrder&, const BlockMajorOrder&) = default;
};

struct MatrixCoordinate {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  friend bool operator==(const MatrixCoordinate&, const MatrixCoordinate&) = default;
};

// With g the group length of `type`: Left needs columns a multiple of g,
// TransposedLeft rows a multiple of g, TransposedRight columns a multiple of g
// and rows of 16, Output columns a multiple of 16, TransposedOutput rows a
// multiple of 16 (else BlockShape); a group of whole rows or columns must fit
// 32 bits (else Overflow); zero rows or columns are EmptyMatrix.
std::expected<MatrixCoordinate, ShapeError> amp_matrix_coordinates(AmpRole role, ElementType type, std::uint32_t rows,
                                                                   std::uint32_t columns, std::uint32_t position);

// Both blocks nonzero, rows and columns (swapped for the transposed form)
// whole blocks and the row block a multiple of the group length, else
// BlockShape; zero rows or columns are EmptyMatrix.
std::expected<MatrixCoordinate, ShapeError> block_major_matrix_coordinates(const BlockMajorOrder& order,
                                                                           ElementType type, std::uint32_t rows,
                                                                           std::uint32_t columns,
                                                                           std::uint32_t position);

// The coordinates of positions 0 .. rows × columns - 1 of a matrix in one of
// the orders above, built once per shape and shared by every tile (see
// shared_maps.hpp), or the error of the first position that has one. The
// checks of both orders depend on the shape alone, so an error is always the
// first position's.
using CoordinateMap = std::vector<MatrixCoordinate>;
using SharedCoordinates = std::shared_ptr<const CoordinateMap>;
std::expected<SharedCoordinates, ShapeError> amp_coordinate_map(AmpRole role, ElementType type, std::uint32_t rows,
                                                                std::uint32_t columns);
std::expected<SharedCoordinates, ShapeError> block_major_coordinate_map(const BlockMajorOrder& order,
                                                                        ElementType type, std::uint32_t rows,
                                                                        std::uint32_t columns);

}  // namespace zur_sim::device::natives::kernels
