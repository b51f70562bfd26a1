// From a storage position of a matrix shard back to its (row, column): the
// inverse of the storage order that each AMP and block-major element order
// gives (the same order the byte traversals decompose into digits).
// Positions count elements, not bytes; rows and columns are the shard's
// physical sizes.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::storage {

struct MatrixCoordinate {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  friend bool operator==(const MatrixCoordinate&, const MatrixCoordinate&) = default;
};

// Errors: AmpBlock (naming `Left` for both left roles and `Output` for both
// output roles) or InvalidView (TransposedRight) when the sizes do not fit the
// role's block shape, Overflow when a group of rows or columns passes 32 bits,
// InvalidView for zero rows or columns.
std::expected<MatrixCoordinate, StorageError> amp_matrix_coordinates(mid::layout::AmpOrder role,
                                                                     const mid::layout::Precision& precision,
                                                                     std::uint32_t rows, std::uint32_t columns,
                                                                     std::uint32_t position);

// Errors: BlockMajorBlock (the transposed form reports its `Matrix` twin)
// when the sizes do not fit the blocks, InvalidView for zero rows or columns,
// Overflow when the block count of a block row passes 32 bits.
std::expected<MatrixCoordinate, StorageError> block_major_matrix_coordinates(const mid::layout::BlockMajorOrder& order,
                                                                             const mid::layout::Precision& precision,
                                                                             std::uint32_t rows, std::uint32_t columns,
                                                                             std::uint32_t position);

// `MatrixCoordinate { row: 1, column: 0 }`.
void write_debug(zur_common::DebugWriter& w, const MatrixCoordinate& coordinate);

}  // namespace zur_codegen::storage
