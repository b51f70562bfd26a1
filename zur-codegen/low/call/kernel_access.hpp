// What a tile kernel needs of one operand or output: the format it has, the
// byte alignment of its address and how many bytes past its end the kernel
// may read. Placement honours both numbers.
#pragma once

#include <cstdint>

#include "zur-codegen/mid/layout/tensor_format.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::call {

struct KernelAccess {
  mid::layout::TensorFormat format;
  std::uint32_t alignment = 8;
  std::uint32_t access_tail_bytes = 0;

  friend bool operator==(const KernelAccess&, const KernelAccess&) = default;
};

void write_debug(zur_common::DebugWriter& w, const KernelAccess& access);

}  // namespace zur_codegen::low::call
