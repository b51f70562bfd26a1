// The scalar shape of a flash-attention kernel run, from its query, key and
// value views. Only non-causal runs accumulating in F32 with one view per
// operand have a device kernel.
#pragma once

#include <expected>

#include "zur-codegen/low/call/attention_kernel_shape.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_codegen::low::call {

// RequirementMismatch for another kernel or options, operand or view counts
// other than three and one, or views whose dimensions do not pair up;
// ElementCountOverflow when the batch does not fit 32 bits.
std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const graph::KernelRun& run);

}  // namespace zur_codegen::low::call
