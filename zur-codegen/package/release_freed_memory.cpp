#include "zur-codegen/package/release_freed_memory.hpp"

#include <cstddef>
#include <optional>

#include "zur-common/process_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zur_codegen::package {

namespace {

constexpr std::size_t kWorthReleasing = std::size_t{512} << 20;

}  // namespace

void release_freed_memory() {
#if defined(__GLIBC__)
  // Counting the free heap walks every arena's bins under its lock, stalling
  // every thread that allocates meanwhile, at the end of every phase; a
  // process that holds less than the threshold cannot give that much back.
  const std::optional<std::uint64_t> resident = zur_common::resident_bytes();
  if (resident && *resident < kWorthReleasing) return;
  if (mallinfo2().fordblks >= kWorthReleasing) malloc_trim(0);
#endif
}

}  // namespace zur_codegen::package
