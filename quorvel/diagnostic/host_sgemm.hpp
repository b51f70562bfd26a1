// The one place the host reference multiplies matrices: a single row-major
// single-precision product handed to the BLAS library, which the first call
// of the process loads and gives its threads (blas_threads.hpp): at most
// four, unless the environment already names a BLAS or OpenMP thread count,
// and never more than the process may still start and map. The library has
// no answer to a refused thread or buffer but a crash or an endless retry,
// so what it would be refused it is never asked for: it runs on fewer
// threads, and where not even one thread's buffers fit the memory limit,
// the product fails with an error instead.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-common/error.hpp"

namespace quorvel::diagnostic {

// What the library maps for each of its threads' packed panels (measured:
// 128 MiB and a page), at that thread's first product or, for the threads
// the environment names, as it loads; it keeps them for the process.
inline constexpr std::uint64_t kBlasBufferBytes = (std::uint64_t{128} << 20) + 4096;

// output (m × n, row stride n) = op(left) × op(right), where left is stored
// m × k (k × m when transpose_left) with row stride lda and right k × n
// (n × k when transpose_right) with row stride ldb. The operand lengths are
// the caller's to cut; only the output length is checked. Errors, in the
// order checked, with the output untouched: "out of range integral type
// conversion attempted" for the first of m, n, k, lda, ldb beyond the signed
// 32-bit range, then "host GEMM output dimensions are inconsistent". Before
// those, once per process, the failure to load the library or to give it a
// thread: "not enough memory left for the host reference BLAS: ..." or "the
// environment asks the host reference BLAS for N threads ..."; after them,
// "not enough memory left ..." when the memory limit leaves no room.
std::expected<void, zur_common::Error> host_sgemm(std::span<const float> left, std::span<const float> right,
                                                  std::span<float> output, std::uint32_t m, std::uint32_t n,
                                                  std::uint32_t k, std::uint32_t lda, std::uint32_t ldb,
                                                  bool transpose_left, bool transpose_right);

}  // namespace quorvel::diagnostic
