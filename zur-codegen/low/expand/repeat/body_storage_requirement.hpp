// The alignment and tail bytes every per-iteration block of an iterated
// repeat input needs, so that the body's readers of the argument find each
// iteration's block where, and as, they expect it.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::low::expand::repeat {

struct StorageRequirement {
  std::uint32_t alignment = 8;
  std::uint32_t tail_bytes = 0;

  friend bool operator==(const StorageRequirement&, const StorageRequirement&) = default;
};

// The largest requirement over every read of `argument`: an operator's or a
// conversion's input requirement at that position, and for a GEMM 32-byte
// alignment plus, on its first operand, one vector of the multiply
// precision (8, 16 or 32 bytes). At least 8-byte alignment.
StorageRequirement body_storage_requirement(mid::MidValueId argument, std::span<const mid::MidOperation> operations);

}  // namespace zur_codegen::low::expand::repeat
