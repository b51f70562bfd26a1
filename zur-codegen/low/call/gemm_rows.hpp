// The number of matrix rows a GEMM kernel run writes: the product of every
// extent of its output view except the column axis, which the output's
// element order fixes (the last axis, or the second to last for orders that
// store the matrix transposed by blocks).
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_codegen::low::call {

// MissingGemmRows when the view has too few extents for its order, or the
// row count overflows 32 bits or is 0.
std::expected<std::uint32_t, KernelAbiError> gemm_rows(const graph::KernelRun& run);

}  // namespace zur_codegen::low::call
