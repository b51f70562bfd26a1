#include "quorvel/diagnostic/blas_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace quorvel::diagnostic {
namespace {

constexpr std::uint32_t kMostBlasThreads = 4;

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

std::optional<std::uint32_t> set_thread_count() {
  if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr) return std::nullopt;
  if (std::getenv("OMP_NUM_THREADS") != nullptr) return std::nullopt;
  const std::uint32_t threads = std::min(kMostBlasThreads, available_parallelism());
  ::setenv("OPENBLAS_NUM_THREADS", std::to_string(threads).c_str(), 0);
  return threads;
}

}  // namespace

std::optional<std::uint32_t> limit_blas_threads() {
  static const std::optional<std::uint32_t> chosen = set_thread_count();
  return chosen;
}

}  // namespace quorvel::diagnostic
