// What the host reference computes for each operation kind but Repeat: the
// result shape and every element in single-precision arithmetic, in a fixed
// order of operations and with fixed constants, so results are bit-identical
// wherever the order is fixed (the inside of a matrix product is the BLAS
// library's). Operands are read, never modified; each routine returns one new
// tensor. Operand counts and value counts are the caller's to guarantee.
#pragma once

#include <expected>
#include <optional>

#include "quorvel/diagnostic/host_tensor.hpp"
#include "zur-codegen/graph/attention_options.hpp"
#include "zur-codegen/graph/axis_slice.hpp"
#include "zur-codegen/graph/gemm_options.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-common/error.hpp"

namespace quorvel::diagnostic {

// Batched matrix product over the last two axes, the leading axes broadcast.
// With a multiply precision both operands are first rounded to it (copies).
// Errors: "GEMM diagnostic operands must have rank at least two", "GEMM
// diagnostic inner dimensions differ", the broadcast error, host_sgemm's.
std::expected<HostTensor, zur_common::Error> gemm(const zur_codegen::graph::GemmOptions& options,
                                                  const HostTensor& left, const HostTensor& right,
                                                  const std::optional<zur_codegen::mid::layout::Precision>& multiply);

// The tanh form: (tanhf((x + 0.044715·x·x·x) · 0.7978846) + 1) · (x · 0.5).
HostTensor gelu(const HostTensor& x);

// Normalises each row of the last axis (biased variance, epsilon 1e-6), then
// scales and shifts by the first row-width values of scale and bias.
HostTensor layer_norm(const HostTensor& x, const HostTensor& scale, const HostTensor& bias);

// Moves a factor between two axes; "invalid diagnostic view" when the view
// has no shape for the operand.
std::expected<HostTensor, zur_common::Error> view(const zur_codegen::graph::view::AxisFactorView& view,
                                                  const HostTensor& x);

// Keeps indices start .. start + length - 1 of one axis.
HostTensor slice(const zur_codegen::graph::AxisSlice& slice, const HostTensor& x);

// One head per batch entry: softmax(scale · q kᵀ) v with an optional causal
// mask. Errors: the three rank errors in operand order, "attention diagnostic
// shapes are incompatible", host_sgemm's.
std::expected<HostTensor, zur_common::Error> flash_attention(const zur_codegen::graph::AttentionOptions& options,
                                                             const HostTensor& query, const HostTensor& key,
                                                             const HostTensor& value);

}  // namespace quorvel::diagnostic
