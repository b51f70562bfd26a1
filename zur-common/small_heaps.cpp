#include "zur-common/small_heaps.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace zur_common {
namespace {

// Heaps backed by huge pages of the system's default size, or by ordinary
// pages where there are none.
constexpr std::string_view kSmallHeapTunables = "glibc.malloc.hugetlb=2";
// What the restarted process finds its heaps' size in; set only between the
// restart and `adopt_small_heaps` in the process it started.
constexpr const char* kHeapBytesVariable = "ZUR_SMALL_HEAP_BYTES";
constexpr std::uint64_t kHugePagesPerHeap = 4;

std::atomic<std::uint64_t> heap_bytes{kLargeHeapBytes};

// Whether the C library `version` ("2.36") reads the huge-page heap setting.
bool reads_heap_setting(std::string_view version) {
  unsigned major = 0;
  unsigned minor = 0;
  const char* end = version.data() + version.size();
  auto [after_major, major_error] = std::from_chars(version.data(), end, major);
  if (major_error != std::errc{} || after_major == end || *after_major != '.') return false;
  if (std::from_chars(after_major + 1, end, minor).ec != std::errc{}) return false;
  return major > 2 || (major == 2 && minor >= 35);
}

std::optional<std::uint64_t> count_field(std::string_view meminfo, std::string_view key) {
  const auto word = status_word(meminfo, key);
  return word ? whole_number(*word) : std::nullopt;
}

}  // namespace

std::optional<SmallHeaps> small_heaps_for(const AddressLimits& limits, std::optional<std::string_view> user_tunables,
                                          std::string_view meminfo, std::string_view overcommit_hugepages,
                                          std::string_view libc_version) {
  if (!limits.address_space && !limits.data) return std::nullopt;
  if (user_tunables || !reads_heap_setting(libc_version)) return std::nullopt;
  const auto page = kibibyte_field(meminfo, "Hugepagesize:");
  if (!page || *page == 0 || kHugePagesPerHeap * *page >= kLargeHeapBytes) return std::nullopt;
  // Huge pages the heaps could take would be charged apart from the process's
  // memory and kept from whatever they were kept for.
  if (count_field(meminfo, "HugePages_Total:").value_or(1) != 0) return std::nullopt;
  if (whole_number(overcommit_hugepages).value_or(1) != 0) return std::nullopt;
  return SmallHeaps{.tunables = std::string(kSmallHeapTunables), .heap_bytes = kHugePagesPerHeap * *page};
}

std::optional<SmallHeaps> small_heaps_available() {
#if defined(__GLIBC__)
  if (heap_bytes.load(std::memory_order_relaxed) != kLargeHeapBytes) return std::nullopt;
  // Most runs have no such limit: they read nothing more.
  const AddressLimits limits = AddressLimits::of_process();
  if (!limits.address_space && !limits.data) return std::nullopt;
  const char* user_tunables = std::getenv("GLIBC_TUNABLES");
  return small_heaps_for(limits, user_tunables ? std::optional<std::string_view>(user_tunables) : std::nullopt,
                         small_file_text("/proc/meminfo"), small_file_text("/proc/sys/vm/nr_overcommit_hugepages"),
                         ::gnu_get_libc_version());
#else
  return std::nullopt;
#endif
}

void restart_with_small_heaps(const SmallHeaps& heaps, std::span<const std::string> argv) {
  std::vector<std::string> words(argv.begin(), argv.end());
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  const std::string bytes = std::to_string(heaps.heap_bytes);
  if (::setenv("GLIBC_TUNABLES", heaps.tunables.c_str(), 1) == 0 &&
      ::setenv(kHeapBytesVariable, bytes.c_str(), 1) == 0) {
    ::execv("/proc/self/exe", arguments.data());
  }
  // Not started again: the run goes on with the heaps it has.
  ::unsetenv("GLIBC_TUNABLES");
  ::unsetenv(kHeapBytesVariable);
}

void adopt_small_heaps() {
  const char* restarted = std::getenv(kHeapBytesVariable);
  if (restarted == nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const auto bytes = whole_number(restarted);
  // Only the restart sets both; the variable alone says nothing of the heaps.
  if (tunables != nullptr && tunables == kSmallHeapTunables && bytes && *bytes > 0) {
    heap_bytes.store(*bytes, std::memory_order_relaxed);
    ::unsetenv("GLIBC_TUNABLES");
  }
  ::unsetenv(kHeapBytesVariable);
}

std::uint64_t heap_reservation_bytes() { return heap_bytes.load(std::memory_order_relaxed); }

}  // namespace zur_common
