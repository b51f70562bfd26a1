// What a kernel run needs of the storage of its operands and outputs:
// one access per input and output, and the groups of operands that must lie
// in distinct memory elements. Computed once per run description; placement
// and the kernel build read it.
#pragma once

#include <span>
#include <vector>

#include "zur-codegen/low/call/kernel_access.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/operator/storage_requirements.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::call {

struct KernelRequirements {
  KernelRequirements() = default;
  // The requirements of `kernel` over operands and an output of these
  // formats: GEMM accesses are 32-byte aligned, the GEMM's left operand may
  // be read past its end by one row of the multiply precision's vector and
  // never shares a memory element with the output; every other kernel's
  // accesses are 8-byte aligned with no tail and no group.
  KernelRequirements(const mid::op::TileKernelSpec& kernel, std::span<const mid::layout::TensorFormat> input_formats,
                     const mid::layout::TensorFormat& output_format);

  // One per kernel operand, in operand order.
  std::vector<KernelAccess> inputs;
  KernelAccess output;
  // One per extra output view of the run.
  std::vector<KernelAccess> extra_outputs;
  // Each group's operands must not share a memory element.
  std::vector<std::vector<mid::op::MemoryOperand>> distinct_elements;

  friend bool operator==(const KernelRequirements&, const KernelRequirements&) = default;
};

void write_debug(zur_common::DebugWriter& w, const KernelRequirements& requirements);

}  // namespace zur_codegen::low::call
