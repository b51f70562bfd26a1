// The order of the elements inside one shard: row-major, block by block
// (possibly of the transposed matrix), or the order an operand of the tile's
// matrix unit (AMP) needs.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

// The operand roles of the matrix unit.
enum class AmpOrder : std::uint8_t { Left, TransposedLeft, TransposedRight, Output, TransposedOutput };

// Blocks of `row_block` rows by `column_block` columns; the transposed variant
// stores the transposed matrix in the same manner. Orders by variant (Matrix
// first), then row block, then column block.
struct BlockMajorOrder {
  struct Matrix {
    std::uint16_t row_block;
    std::uint16_t column_block;
    friend bool operator==(const Matrix&, const Matrix&) = default;
    friend auto operator<=>(const Matrix&, const Matrix&) = default;
  };
  struct TransposedMatrix {
    std::uint16_t row_block;
    std::uint16_t column_block;
    friend bool operator==(const TransposedMatrix&, const TransposedMatrix&) = default;
    friend auto operator<=>(const TransposedMatrix&, const TransposedMatrix&) = default;
  };

  std::variant<Matrix, TransposedMatrix> value;

  friend bool operator==(const BlockMajorOrder&, const BlockMajorOrder&) = default;
  friend auto operator<=>(const BlockMajorOrder&, const BlockMajorOrder&) = default;
};

struct ElementOrder {
  struct RowMajor {
    friend bool operator==(const RowMajor&, const RowMajor&) = default;
  };
  struct BlockMajor {
    BlockMajorOrder order;
    friend bool operator==(const BlockMajor&, const BlockMajor&) = default;
  };
  struct Amp {
    AmpOrder order;
    friend bool operator==(const Amp&, const Amp&) = default;
  };

  std::variant<RowMajor, BlockMajor, Amp> value;

  // The row group of a block-major GEMM result: the `row_block` of a
  // block-major order with 16-wide column blocks whose row block is a power
  // of two of at least 16; none for every other order.
  std::optional<std::uint16_t> gemm_output_group() const;

  friend bool operator==(const ElementOrder&, const ElementOrder&) = default;
};

// `Left`, `Matrix { row_block: 64, column_block: 16 }`, `RowMajor`,
// `BlockMajor(Matrix { .. })`, `Amp(TransposedLeft)`.
void write_debug(zur_common::DebugWriter& w, AmpOrder order);
void write_debug(zur_common::DebugWriter& w, const BlockMajorOrder::Matrix& order);
void write_debug(zur_common::DebugWriter& w, const BlockMajorOrder::TransposedMatrix& order);
void write_debug(zur_common::DebugWriter& w, const BlockMajorOrder& order);
void write_debug(zur_common::DebugWriter& w, const ElementOrder::RowMajor& order);
void write_debug(zur_common::DebugWriter& w, const ElementOrder::BlockMajor& order);
void write_debug(zur_common::DebugWriter& w, const ElementOrder::Amp& order);
void write_debug(zur_common::DebugWriter& w, const ElementOrder& order);
void hash_append(Hasher& h, const BlockMajorOrder& order);
void hash_append(Hasher& h, const ElementOrder& order);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::ElementOrder> {
  std::size_t operator()(const zur_codegen::mid::layout::ElementOrder& order) const noexcept;
};
