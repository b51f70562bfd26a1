// The C library allocator's settings for the compiler's way of allocating:
// many threads that build and drop large webs of objects, phase after phase.
// The heaps grow 64 MiB at a time and keep what is freed at their top (up to
// 1 GiB), and blocks of up to 32 MiB come from the heaps rather than from
// mappings of their own, so the memory one phase frees serves the next
// instead of going back to the system to be faulted in again.
#pragma once

namespace quorvel {

// Applies those settings, unless GLIBC_TUNABLES is set: the user's own
// settings stand. Called first thing in `main`, before any thread starts.
void tune_heap();

}  // namespace quorvel
