// The shape and element-count rules of the kernel families with fixed entry
// symbols, each checked after the run's pointers, views and extra outputs
// have been found in order. Each returns nothing or the first broken rule.
#pragma once

#include <expected>

#include "zur-codegen/kernel/abi/tile_kernel_abi.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_codegen::kernel::abi {

using Check = std::expected<void, low::call::KernelAbiError>;

// The two operands, the sum output and their records agree (add-and-moments only).
Check check_moments_operands(const low::graph::KernelRun& run);
// Row-major F16 statistics input of unpadded width: the moments and apply kernels.
Check check_layer_norm_statistics(const low::graph::KernelRun& run);
// The F16 to FP8 cast: matching orders and extents, and the output block dividing N.
Check check_fp8_cast(const low::graph::KernelRun& run, const TileKernelAbi& abi);
// The FP8-writing GELU and layer norm.
Check check_fp8_elementwise(const low::graph::KernelRun& run);
// The F16 layer norms (with or without the added residual).
Check check_f16_layer_norm(const low::graph::KernelRun& run);
// Broadcasting addition.
Check check_add(const low::graph::KernelRun& run);
// The biased GELU and the added layer norm: operands shaped like the output.
Check check_row_operands(const low::graph::KernelRun& run);
// The element counts the GELU, zero fill and reduction kernels split their work by.
Check check_element_count(const low::graph::KernelRun& run, const TileKernelAbi& abi);

}  // namespace zur_codegen::kernel::abi
