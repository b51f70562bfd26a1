// The values of the GEMM smoke workloads: a left matrix of one-hot rows and a
// right matrix of -1, -0.5, 0, 0.5 and 1, so that every output row is an
// exact copy of one right row and the device must match bit for bit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorvel/diagnostic/diagnostic_tensor.hpp"
#include "quorvel/diagnostic/host_tensor.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// One host tensor per input, keyed by its value (a later input of the same
// value replaces an earlier one). "left" [B, R, 64] holds the 1.0 of row
// (b, r) in column (r + 7b) mod 64; every other input [.., K, N] holds
// T[(3k + n) mod 5] at (k, n), T = (-1, -0.5, 0, 0.5, 1). Error: "GEMM input
// {} is not a rank-3 tensor with nonzero extents" for a shape the rules
// cannot index.
std::expected<diagnostic::HostValueMap, zur_common::Error> gemm_smoke_inputs(
    std::span<const diagnostic::DiagnosticTensor> inputs);

// The expected "output.0" [B, R, N] in row-major order: row (b, r) is right
// row (r + 7b) mod 64. Error: "GEMM output is not a rank-3 tensor with nonzero
// extents".
std::expected<std::vector<float>, zur_common::Error> gemm_smoke_expected_output(
    const std::vector<std::uint32_t>& shape);

}  // namespace quorvel
