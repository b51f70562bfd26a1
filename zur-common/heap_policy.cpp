#include "zur-common/heap_policy.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "zur-common/process_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zur_common {
namespace {

// What one per-thread heap reserves of the address space, whatever it uses.
constexpr std::uint64_t kArenaReservationBytes = std::uint64_t{64} << 20;

// The tighter of the address-space and data limits, if either is set.
std::optional<std::uint64_t> address_limit() {
  const AddressLimits limits = AddressLimits::of_process();
  if (limits.address_space && limits.data) return std::min(*limits.address_space, *limits.data);
  return limits.address_space ? limits.address_space : limits.data;
}

}  // namespace

std::optional<std::uint64_t> heap_arena_cap(std::optional<std::uint64_t> limit) {
  if (!limit) return std::nullopt;
  return std::max<std::uint64_t>(1, *limit / 8 / kArenaReservationBytes);
}

void tune_heap() {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr) {
    ::mallopt(M_TOP_PAD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  }
  const bool arenas_named = tunables != nullptr && std::string_view(tunables).find("arena_max") != std::string_view::npos;
  if (const auto cap = heap_arena_cap(address_limit()); cap && !arenas_named) {
    ::mallopt(M_ARENA_MAX, static_cast<int>(*cap));
  }
#endif
}

void release_freed_memory() {
#if defined(__GLIBC__)
  // Counting the free heap walks every arena's bins under its lock, stalling
  // every thread that allocates meanwhile, at the end of every phase; a
  // process that holds less than the threshold cannot give that much back.
  const std::optional<std::uint64_t> resident = resident_bytes();
  if (resident && *resident < kKeptFreeBytes) return;
  if (mallinfo2().fordblks >= kKeptFreeBytes) malloc_trim(0);
#endif
}

}  // namespace zur_common
