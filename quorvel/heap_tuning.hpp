// The C library allocator's settings for the compiler's way of allocating:
// many threads that build and drop large webs of small objects. Its heaps
// grow 64 MiB at a time and ask for transparent huge pages, which spares a
// device-size build most of its page faults (a fifth of its CPU time). The
// allocator reads these settings only as a program starts, so the program
// starts itself once more with them.
#pragma once

namespace quorvel {

// The GLIBC_TUNABLES value the program runs with.
inline constexpr const char* kHeapTuning = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864";

// Replaces this process with `program` run on `argv`, GLIBC_TUNABLES set to
// `kHeapTuning`, unless GLIBC_TUNABLES is set already (even empty): the
// user's own settings, or those of the start before. Returns, with the
// environment as it was, when it does not replace the process.
void restart_with_heap_tuning(const char* program, char* const* argv);

}  // namespace quorvel
