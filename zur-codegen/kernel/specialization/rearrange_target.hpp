// The element order a row-major tensor is rearranged into: the matrix unit's
// left or transposed right operand order, or block-major blocks of the
// matrix. Ordered by variant, then by the blocks.
#pragma once

#include <compare>
#include <cstdint>
#include <variant>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::specialization {

struct RearrangeTarget {
  struct AmpLeft {
    friend bool operator==(const AmpLeft&, const AmpLeft&) = default;
    friend auto operator<=>(const AmpLeft&, const AmpLeft&) = default;
  };
  struct AmpTransposedRight {
    friend bool operator==(const AmpTransposedRight&, const AmpTransposedRight&) = default;
    friend auto operator<=>(const AmpTransposedRight&, const AmpTransposedRight&) = default;
  };
  // A block-major `Matrix` order of these blocks.
  struct BlockMajor {
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;
    friend bool operator==(const BlockMajor&, const BlockMajor&) = default;
    friend auto operator<=>(const BlockMajor&, const BlockMajor&) = default;
  };

  std::variant<AmpLeft, AmpTransposedRight, BlockMajor> value;

  friend bool operator==(const RearrangeTarget&, const RearrangeTarget&) = default;
  friend auto operator<=>(const RearrangeTarget&, const RearrangeTarget&) = default;
};

// `AmpLeft`, `AmpTransposedRight`, `BlockMajor { row_block: 32, column_block: 16 }`.
void write_debug(zur_common::DebugWriter& w, const RearrangeTarget& target);

}  // namespace zur_codegen::kernel::specialization
