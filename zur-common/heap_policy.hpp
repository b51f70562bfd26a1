// How this process's C library heap is kept: the one place that decides it.
// The compiler allocates on many threads, builds large webs of objects and
// drops them phase after phase, so the heaps keep what one phase frees for the
// next instead of handing it back to be faulted in again, as much as the room
// the process has allows (`heap_keeping`); once more than that lies free at
// the end of a phase or of a plan search step, every heap hands all its free
// pages back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "zur-common/process_memory.hpp"
#include "zur-common/small_heaps.hpp"

namespace zur_common {

// Free heap memory never kept for the next phase, however much room is left.
inline constexpr std::uint64_t kMostKeptFreeBytes = std::uint64_t{512} << 20;

// What the heaps keep free for the next phase, from the room the process has
// (`ProcessMemory::room`: the host's available memory, the memory cgroups'
// room and the address and data limits' room): an eighth of it, at most
// `kMostKeptFreeBytes`. Free memory kept is still charged to the cgroup and
// still holds its address space, so a process near its limits keeps little.
struct HeapKeeping {
  // Free bytes a heap keeps at its top, and `release_freed_memory`'s
  // threshold.
  std::uint64_t kept_free = kMostKeptFreeBytes;
  // What a heap grows by beyond each request, and keeps after a trim.
  std::uint64_t top_pad = std::uint64_t{64} << 20;

  friend bool operator==(const HeapKeeping&, const HeapKeeping&) = default;
};

HeapKeeping heap_keeping(const ProcessMemory& reading);

// Sets the heap up for that, first thing in `main` before any thread starts:
// heaps grow by `top_pad` at a time, keep up to `kept_free` free at their top,
// and serve blocks of up to 32 MiB themselves (unless GLIBC_TUNABLES is set:
// the user's own settings stand).
void tune_heap();

// What one more heap and the thread it serves reserve of the address space
// for the rest of the run, whatever they use.
struct ThreadReservation {
  std::uint64_t heap = kLargeHeapBytes;
  std::uint64_t stack = 0;
};

// The number of heaps for `threads` threads under an address-space or data
// limit that leaves `room` bytes now, of which the run maps `mapped_later`
// beside its heaps later. Threads beyond the heaps' number only wait on their
// locks, so each heap beyond the first comes with a thread, and half of what
// the later mappings leave is left for the run's own data, so the heaps' and
// their threads' reservations (`each`) take at most the other half. However
// small the heaps, each thread's work takes memory of its own: at most a
// thread for each 64 MiB of half the room now, as the C library's own heaps
// allow. One heap per thread when that holds them, at least one heap. None
// without a limit.
std::optional<std::uint64_t> heap_arena_cap(std::optional<std::uint64_t> room, std::uint64_t mapped_later,
                                            std::uint64_t threads, const ThreadReservation& each);

// Caps the heaps at `heap_arena_cap` of what the process's limits leave now,
// with `mapped_later` the address space the run will map beside its heaps
// once its threads run (a simulated device's tile memory, the host
// reference's buffers): the C library settles the number of heaps once, so
// what is left when those mappings come is what the heaps may take. Each
// heap reserves `heap_reservation_bytes`, each thread a default stack. For the
// `threads` threads the process will run at most, unless the user names
// their number in GLIBC_TUNABLES; nothing without a limit. Called before
// any thread beside `main` allocates (quorvel: `fit_heaps_to_run`, once the
// command line says what the run maps). Returns the number of heaps set,
// none when nothing was capped.
std::optional<std::uint64_t> cap_heap_arenas(std::uint64_t threads, std::uint64_t mapped_later = 0);

// Whether heaps reserving `small_heap_bytes` each would give `threads`
// threads more than one heap under what this process's limits leave now,
// with `mapped_later` mapped later (as `cap_heap_arenas`): each heap beyond
// the first then reserves less of the address space than a large one, for as
// many threads or more. Not where the room holds one heap of any size: small
// heaps would save nothing there, and the C library then serves its first
// heap from mappings it never trims, for a little more address space at the
// peak.
bool small_heaps_pay_off(std::uint64_t threads, std::uint64_t mapped_later, std::uint64_t small_heap_bytes);

// Whether the heaps hand their free pages back, from the process's figures:
// once at least the `kept_free` of its resident room (the host's available
// memory and the memory cgroups' room) lies free. Pages handed back stay
// mapped, so the address-space and data limits gain nothing from them and
// do not count here; under those, a heap's top still keeps only what
// `heap_keeping` allows. The free heap is counted (`count_free`) only when
// the process holds that much at all, as counting it walks every heap under
// its lock.
bool worth_releasing(const ProcessMemory& reading, const std::function<std::uint64_t()>& count_free);

// Hands all the free pages of every heap back to the system when
// `worth_releasing` says so for the process's figures now, as the room
// changes during a run; called at the end of each build phase and of each
// plan search step, whose builds drop work spread over many threads' heaps.
// Handing back less than that, or more often, costs more than it saves: a
// hand-back walks every free block of every heap, the builds beside it
// included, and the next work faults every page in again (one core builds a
// step a third slower; trimming after each large exchange phase as well made
// the ViT at 1,472 tiles ten times the system calls), for a peak only a
// little lower. Does nothing where the C library offers no such call.
void release_freed_memory();

// Hands back the free memory at the top of every heap, and every heap left
// wholly free, when an address-space or data limit is set, before a single
// mapping of many megabytes: the heaps keep free memory at their tops for
// the next phase, and under such a limit only handing that back makes its
// address space free for the mapping. Nothing without such a limit, where
// the heaps' keeping stands.
void release_address_space();

}  // namespace zur_common
