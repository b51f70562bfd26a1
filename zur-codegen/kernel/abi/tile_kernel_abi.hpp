// How one tile kernel is called: its fixed entry symbol (absent for kernels
// built per parameter set, whose symbol the kernel build plan supplies), the
// number of operand pointers, the scalar words that follow them, and whether
// the family and formats have no device implementation at all. All of it is
// static data of the program, so the value is cheap to copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "zur-codegen/kernel/abi/scalar_value.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/call/kernel_requirements.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::abi {

struct TileKernelAbi {
  // In call order, after the pointers.
  std::span<const ScalarValue> scalars;
  std::optional<std::string_view> symbol;
  std::size_t pointer_operands = 0;
  bool unavailable = false;

  friend bool operator==(const TileKernelAbi& a, const TileKernelAbi& b) {
    return std::ranges::equal(a.scalars, b.scalars) && a.symbol == b.symbol &&
           a.pointer_operands == b.pointer_operands && a.unavailable == b.unavailable;
  }
};

// The call contract of `kernel` over operands and an output described by
// `requirements`. RequirementMismatch for a GEMM without exactly two access
// records, an F32 GEMM on interleaved weights, an FP8 GEMM whose output or
// accumulation is not F16, and a reduction whose output is not F16.
std::expected<TileKernelAbi, low::call::KernelAbiError> tile_kernel_abi(
    const mid::op::TileKernelSpec& kernel, const low::call::KernelRequirements& requirements);

// `TileKernelAbi { scalars: [RowCount, LogicalWidth], symbol: Some("bias_gelu_f16"), .. }`.
void write_debug(zur_common::DebugWriter& w, const TileKernelAbi& abi);

}  // namespace zur_codegen::kernel::abi
