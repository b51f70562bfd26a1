// How this process's C library heap is kept: the one place that decides it.
// The compiler allocates on many threads, builds large webs of objects and
// drops them phase after phase, so the heaps keep what one phase frees for the
// next (up to `kKeptFreeBytes`) instead of handing it back to be faulted in
// again; past that, what lies free goes back at the end of a phase.
#pragma once

#include <cstdint>
#include <optional>

namespace zur_common {

// Free heap memory worth keeping for the next phase; more goes back.
inline constexpr std::uint64_t kKeptFreeBytes = std::uint64_t{512} << 20;

// Sets the heap up for that, first thing in `main` before any thread starts:
// heaps grow 64 MiB at a time, keep up to `kKeptFreeBytes` free at their top,
// and serve blocks of up to 32 MiB themselves (unless GLIBC_TUNABLES is set:
// the user's own settings stand). Under an address-space or data limit the
// per-thread heaps are capped too (`heap_arena_cap`), unless the user names
// their number: each reserves 64 MiB of address space, and a machine of many
// cores would otherwise spend the limit on reservations alone.
void tune_heap();

// The number of per-thread heaps that reserve at most an eighth of `limit`
// (at least one); none without a limit.
std::optional<std::uint64_t> heap_arena_cap(std::optional<std::uint64_t> limit);

// Hands the free pages of every heap back to the system once at least
// `kKeptFreeBytes` lie free and the process holds at least that much; called
// at the end of each build phase. Does nothing where the C library offers no
// such call.
void release_freed_memory();

}  // namespace zur_common
