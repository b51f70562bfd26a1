// The scalar argument words of one kernel run, computed from its views, its
// requirement records and its tile kernel, plus the two byte and
// element counts other stages read. Every product is a checked 32-bit value.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/kernel/abi/tile_kernel_abi.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_codegen::kernel::abi {

// One word per entry of `abi.scalars`, in order; the first error ends the
// call. FP8 scale words outside -32..=31 are `Fp8Scale`; negative words are
// two's-complement bits.
std::expected<std::vector<std::uint32_t>, low::call::KernelAbiError> scalar_values(const low::graph::KernelRun& run,
                                                                                    const TileKernelAbi& abi);

// The bytes the kernel writes: the zero fill's byte count, else the output's
// element count times the output element size.
std::expected<std::uint32_t, low::call::KernelAbiError> output_byte_count(const low::graph::KernelRun& run);

// The product of the physical lengths of operand 0's view; RequirementMismatch
// when the run has no such operand or view.
std::expected<std::uint32_t, low::call::KernelAbiError> scalar_source_elements(const low::graph::KernelRun& run);

}  // namespace zur_codegen::kernel::abi
