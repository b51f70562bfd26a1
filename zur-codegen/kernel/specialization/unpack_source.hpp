// The element order a tensor is unpacked from into row-major order: the
// matrix unit's output or transposed left operand order, or block-major
// blocks of either block-major order. Ordered by variant, then by the
// block-major order.
#pragma once

#include <compare>
#include <variant>

#include "zur-codegen/mid/layout/element_order.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::specialization {

struct UnpackSource {
  struct AmpOutput {
    friend bool operator==(const AmpOutput&, const AmpOutput&) = default;
    friend auto operator<=>(const AmpOutput&, const AmpOutput&) = default;
  };
  struct AmpTransposedLeft {
    friend bool operator==(const AmpTransposedLeft&, const AmpTransposedLeft&) = default;
    friend auto operator<=>(const AmpTransposedLeft&, const AmpTransposedLeft&) = default;
  };
  struct BlockMajor {
    mid::layout::BlockMajorOrder order;
    friend bool operator==(const BlockMajor&, const BlockMajor&) = default;
    friend auto operator<=>(const BlockMajor&, const BlockMajor&) = default;
  };

  std::variant<AmpOutput, AmpTransposedLeft, BlockMajor> value;

  friend bool operator==(const UnpackSource&, const UnpackSource&) = default;
  friend auto operator<=>(const UnpackSource&, const UnpackSource&) = default;
};

// `AmpOutput`, `AmpTransposedLeft`, `BlockMajor(TransposedMatrix { row_block: 32, column_block: 16 })`.
void write_debug(zur_common::DebugWriter& w, const UnpackSource& source);

}  // namespace zur_codegen::kernel::specialization
