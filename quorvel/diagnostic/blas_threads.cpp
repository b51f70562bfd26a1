/*
 * Settles the BLAS thread count through the process environment and the processors this process
 * may use. One path sets the variable and returns the count wanted later; the other works out the
 * count from variables already set. Both are capped by available_parallelism.
 */
#include "quorvel/diagnostic/blas_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace quorvel::diagnostic {
namespace {

std::optional<std::uint32_t> set_thread_count() {
  if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr) return std::nullopt;
  if (std::getenv("OMP_NUM_THREADS") != nullptr) return std::nullopt;
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
  // With 2 usable processors this gives 2, with 16 it gives 4.
  return std::min(kMostBlasThreads, available_parallelism());
}

// A positive decimal count, as the library reads it (leading blanks, then digits).
std::optional<std::uint32_t> positive_count(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view value(text);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::uint32_t count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  // Text after the digits is accepted, so "3,2" reads as 3, while zero, a sign or a value beyond
  // 32 bits counts as no number.
  if (error != std::errc() || end == value.data() || count == 0) return std::nullopt;
  return count;
}

}  // namespace

std::uint32_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call can fail when the kernel's processor mask is larger than cpu_set_t, and the machine's
  // count is used then.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint32_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

std::optional<std::uint32_t> limit_blas_threads() {
  // The static keeps the first answer. Computed again, it would find the variable set by the first
  // call and return nothing.
  static const std::optional<std::uint32_t> chosen = set_thread_count();
  return chosen;
}

std::uint32_t threads_named_by_environment() {
  const std::uint32_t processors = available_parallelism();
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    // An unusable value falls through to the next name; 64 named on 8 processors gives 8.
    if (const auto count = positive_count(std::getenv(name))) return std::min(*count, processors);
  }
  return processors;
}

}  // namespace quorvel::diagnostic
