/*
 * Derives storage needs from the kernel and its formats. Every access starts with the alignment of
 * its kernel family and no tail; a GEMM with operands then gets a tail on its first input and a
 * group separating that input from the output. Extra outputs are left empty here.
 */
#include "zur-codegen/low/call/kernel_requirements.hpp"

#include <variant>

#include "zur-common/debug.hpp"

namespace zur_codegen::low::call {
namespace {

namespace layout = mid::layout;

constexpr std::uint32_t kGemmAlignment = 32;
constexpr std::uint32_t kKernelAlignment = 8;

// Bytes the GEMM kernel may read past the end of its left operand.
std::uint32_t left_tail_bytes(const layout::Precision& multiply) {
  if (std::holds_alternative<layout::Precision::F8F143>(multiply.value)) return 8;
  if (std::holds_alternative<layout::Precision::F16>(multiply.value)) return 16;
  return 32;
}

}  // namespace

KernelRequirements::KernelRequirements(const mid::op::TileKernelSpec& kernel,
                                       std::span<const layout::TensorFormat> input_formats,
                                       const layout::TensorFormat& output_format) {
  const auto* gemm = std::get_if<mid::op::TileKernelSpec::Gemm>(&kernel.value);
  const std::uint32_t alignment = gemm != nullptr ? kGemmAlignment : kKernelAlignment;
  inputs.reserve(input_formats.size());
  for (const layout::TensorFormat& format : input_formats) inputs.push_back(KernelAccess{format, alignment, 0});
  output = KernelAccess{output_format, alignment, 0};
  // Also keeps front() below from being called on an empty vector, so a GEMM without inputs gets
  // neither tail nor group.
  if (gemm == nullptr || inputs.empty()) return;
  inputs.front().access_tail_bytes = left_tail_bytes(gemm->multiply);
  // Input 0 is the same left operand that received the tail above; the other inputs join no group.
  distinct_elements.push_back({mid::op::MemoryOperand{mid::op::MemoryOperand::Output{}},
                               mid::op::MemoryOperand{mid::op::MemoryOperand::Input{0}}});
}

void write_debug(zur_common::DebugWriter& w, const KernelRequirements& requirements) {
  w.record("KernelRequirements")
      .field("inputs", requirements.inputs)
      .field("output", requirements.output)
      .field("extra_outputs", requirements.extra_outputs)
      .field("distinct_elements", requirements.distinct_elements)
      .finish();
}

}  // namespace zur_codegen::low::call
