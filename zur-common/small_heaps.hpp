// Small C library heaps under an address-space or data limit. Each heap
// beyond the first reserves 64 MiB of address space for the rest of the
// run, whatever it uses, so such a limit leaves room for few heaps, and the
// threads that share one wait on its lock. The C library makes its heaps four
// huge pages (8 MiB) instead when asked to back them with huge pages, a
// setting it reads only at start; with no huge pages kept for use it backs
// them with ordinary pages all the same. So the program starts itself again
// once with that setting where the limit leaves room for more than one heap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zur-common/process_memory.hpp"

namespace zur_common {

// What a heap beyond the first reserves without the setting.
inline constexpr std::uint64_t kLargeHeapBytes = std::uint64_t{64} << 20;

struct SmallHeaps {
  // The GLIBC_TUNABLES value that asks for them.
  std::string tunables;
  // What each heap beyond the first then reserves.
  std::uint64_t heap_bytes = 0;

  friend bool operator==(const SmallHeaps&, const SmallHeaps&) = default;
};

// The setting for a process under `limits`, from the user's GLIBC_TUNABLES
// (`user_tunables`, none when unset), the text of /proc/meminfo, the number
// of surplus huge pages the system may hand out
// (/proc/sys/vm/nr_overcommit_hugepages) and the C library's version. None
// without a limit, where the user tunes the C library, where it has no such
// setting, where huge pages are kept or may be handed out (the heaps would
// take them), or where four huge pages are no smaller than a heap.
std::optional<SmallHeaps> small_heaps_for(const AddressLimits& limits, std::optional<std::string_view> user_tunables,
                                          std::string_view meminfo, std::string_view overcommit_hugepages,
                                          std::string_view libc_version);

// The setting for this process's figures; none once its heaps are small.
std::optional<SmallHeaps> small_heaps_available();

// Starts the program again as `argv` with `heaps`, the environment otherwise
// as it is; returns only where the start fails. Call before any thread starts.
void restart_with_small_heaps(const SmallHeaps& heaps, std::span<const std::string> argv);

// In a program started again so, takes the setting back out of the
// environment, so the tools it runs get the user's own, and keeps the heaps'
// size for `heap_reservation_bytes`; nothing in any other. First thing in
// `main`.
void adopt_small_heaps();

// What a heap beyond the first reserves of this process's address space.
std::uint64_t heap_reservation_bytes();

}  // namespace zur_common
