// The readings of a kernel run that the call checks and the argument words
// share: extent lengths, the views of operands, the access records, element
// counts and the few format questions the kernel families ask. Missing
// operands, views or records read as absent, never as a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/call/kernel_access.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_codegen::kernel::abi {

using low::call::KernelAbiError;
using Extents = std::vector<mid::layout::ShardExtent>;

inline std::uint32_t physical(const mid::layout::ShardExtent& e) { return e.physical_end - e.start; }
inline std::uint32_t logical(const mid::layout::ShardExtent& e) { return e.logical_end - e.start; }
inline bool unpadded(const mid::layout::ShardExtent& e) { return e.logical_end == e.physical_end; }

inline std::unexpected<KernelAbiError> mismatch() {
  return std::unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}});
}
inline std::unexpected<KernelAbiError> overflow() {
  return std::unexpected(KernelAbiError{KernelAbiError::ElementCountOverflow{}});
}

// The extents of the first view of operand `index`; null without that operand or view.
const Extents* operand_extents(const low::graph::KernelRun& run, std::size_t index);
// The access record of operand `index`; null without it.
const low::call::KernelAccess* operand_access(const low::graph::KernelRun& run, std::size_t index);
const low::call::KernelAccess& output_access(const low::graph::KernelRun& run);

// The product of the physical lengths; none when it overflows 32 bits. 1 for no extents.
std::optional<std::uint32_t> physical_product(std::span<const mid::layout::ShardExtent> extents);
// N: the product of the physical lengths of the output view; ElementCountOverflow beyond 32 bits.
std::expected<std::uint32_t, KernelAbiError> element_count(const low::graph::KernelRun& run);

inline bool is_f8(const mid::layout::Precision& p) {
  return std::holds_alternative<mid::layout::Precision::F8F143>(p.value);
}
inline bool is_f16(const mid::layout::Precision& p) {
  return std::holds_alternative<mid::layout::Precision::F16>(p.value);
}
inline bool is_f32(const mid::layout::Precision& p) {
  return std::holds_alternative<mid::layout::Precision::F32>(p.value);
}
inline bool is_row_major(const mid::layout::ElementOrder& order) {
  return std::holds_alternative<mid::layout::ElementOrder::RowMajor>(order.value);
}
inline bool is_amp(const mid::layout::ElementOrder& order, mid::layout::AmpOrder amp) {
  const auto* a = std::get_if<mid::layout::ElementOrder::Amp>(&order.value);
  return a != nullptr && a->order == amp;
}

// Operand 0 is row-major and the output is in the matrix unit's left order:
// the one pairing where casts and FP8 element-wise kernels pad as they write.
bool row_major_into_amp_left(const low::graph::KernelRun& run);

}  // namespace zur_codegen::kernel::abi
