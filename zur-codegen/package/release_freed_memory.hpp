// Hands the pages the heap holds free back to the system. A build phase at
// device scale frees gigabytes, scattered over the allocator's per-thread
// arenas; without this they stay resident, and the next phase, allocating on
// other threads, grows the process past them.
#pragma once

namespace zur_codegen::package {

// Returns the free heap pages of every arena to the system once at least
// 512 MiB lie free and the process holds at least that much: below that, the
// page faults of using them again cost a build of many small phases more
// than the pages are worth. Does nothing where the C library offers no such
// call.
void release_freed_memory();

}  // namespace zur_codegen::package
