#include "zur-codegen/package/release_freed_memory.hpp"

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zur_codegen::package {

void release_freed_memory() {
#if defined(__GLIBC__)
  constexpr std::size_t kWorthReleasing = std::size_t{512} << 20;
  if (mallinfo2().fordblks >= kWorthReleasing) malloc_trim(0);
#endif
}

}  // namespace zur_codegen::package
