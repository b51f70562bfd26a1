// The one place the host reference multiplies matrices: a single row-major
// single-precision product handed to the BLAS library, which the first call
// of the process loads after limiting its threads (blas_threads.hpp): at most
// four, unless the environment already names a BLAS or OpenMP thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-common/error.hpp"

namespace quorvel::diagnostic {

// output (m × n, row stride n) = op(left) × op(right), where left is stored
// m × k (k × m when transpose_left) with row stride lda and right k × n
// (n × k when transpose_right) with row stride ldb. The operand lengths are
// the caller's to cut; only the output length is checked. Errors, in the
// order checked, with the output untouched: "out of range integral type
// conversion attempted" for the first of m, n, k, lda, ldb beyond the signed
// 32-bit range, then "host GEMM output dimensions are inconsistent".
std::expected<void, zur_common::Error> host_sgemm(std::span<const float> left, std::span<const float> right,
                                                  std::span<float> output, std::uint32_t m, std::uint32_t n,
                                                  std::uint32_t k, std::uint32_t lda, std::uint32_t ldb,
                                                  bool transpose_left, bool transpose_right);

}  // namespace quorvel::diagnostic
