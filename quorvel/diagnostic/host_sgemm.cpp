#include "quorvel/diagnostic/host_sgemm.hpp"

#include <sched.h>

#include <cblas.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

// Declared again because only OpenBLAS's own header declares it.
extern "C" void openblas_set_num_threads(int num_threads);

namespace quorvel::diagnostic {
namespace {

// What the operating system lets this process run on: its CPU affinity set,
// else the machine's count; 1 when neither can be determined.
std::uint32_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint32_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// A thread count already in the environment, even an empty one, is the
// user's choice and is left to the library.
void configure_blas_threads() {
  if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr) return;
  if (std::getenv("OMP_NUM_THREADS") != nullptr) return;
  const std::uint32_t threads = std::min<std::uint32_t>(4, available_parallelism());
  openblas_set_num_threads(static_cast<int>(threads));
  ZUR_LOG(Info, "quorvel::diagnostic", "configured host reference BLAS", zur_common::log::field("threads", threads));
}

std::once_flag blas_threads_configured;

}  // namespace

std::expected<void, zur_common::Error> host_sgemm(std::span<const float> left, std::span<const float> right,
                                                  std::span<float> output, std::uint32_t m, std::uint32_t n,
                                                  std::uint32_t k, std::uint32_t lda, std::uint32_t ldb,
                                                  bool transpose_left, bool transpose_right) {
  std::call_once(blas_threads_configured, configure_blas_threads);
  std::array<int, 5> dims{};
  const std::array<std::uint32_t, 5> given{m, n, k, lda, ldb};
  for (std::size_t i = 0; i < given.size(); ++i) {
    const std::optional<int> d = zur_common::checked_cast<int>(given[i]);
    if (!d) return std::unexpected(zur_common::Error::msg("out of range integral type conversion attempted"));
    dims[i] = *d;
  }
  if (output.size() != static_cast<std::uint64_t>(m) * n) {
    return std::unexpected(zur_common::Error::msg("host GEMM output dimensions are inconsistent"));
  }
  cblas_sgemm(CblasRowMajor, transpose_left ? CblasTrans : CblasNoTrans, transpose_right ? CblasTrans : CblasNoTrans,
              dims[0], dims[1], dims[2], 1.0f, left.data(), dims[3], right.data(), dims[4], 0.0f, output.data(),
              dims[1]);
  return {};
}

}  // namespace quorvel::diagnostic
