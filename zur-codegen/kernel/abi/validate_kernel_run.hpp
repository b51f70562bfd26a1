// Checks one kernel run against its family's call contract: the pointer
// count, one view per operand, the extra outputs, and the shapes and element
// counts the device kernel accepts. Runs of the kernels built per parameter
// set (GEMM, attention, rearrange and unpack) are checked further when their
// specialisation is derived.
#pragma once

#include <expected>

#include "zur-codegen/kernel/abi/tile_kernel_abi.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_codegen::kernel::abi {

// The run's call contract, or the first broken rule: PointerArity before
// FragmentedOperand before any shape rule; shape rules give
// RequirementMismatch, element counts a kernel cannot split give
// UnsupportedElementCount.
std::expected<TileKernelAbi, low::call::KernelAbiError> validate_kernel_run(const low::graph::KernelRun& run);

}  // namespace zur_codegen::kernel::abi
