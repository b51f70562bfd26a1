#include "zur-codegen/package/release_freed_memory.hpp"

#include <cstddef>
#include <cstdio>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace zur_codegen::package {

namespace {

constexpr std::size_t kWorthReleasing = std::size_t{512} << 20;

#if defined(__GLIBC__)
// The process's resident bytes, from the second field of /proc/self/statm;
// none where it cannot be read.
std::optional<std::size_t> resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return std::nullopt;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return std::nullopt;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

}  // namespace

void release_freed_memory() {
#if defined(__GLIBC__)
  // Counting the free heap walks every arena's bins under its lock, stalling
  // every thread that allocates meanwhile, at the end of every phase; a
  // process that holds less than the threshold cannot give that much back.
  const std::optional<std::size_t> resident = resident_bytes();
  if (resident && *resident < kWorthReleasing) return;
  if (mallinfo2().fordblks >= kWorthReleasing) malloc_trim(0);
#endif
}

}  // namespace zur_codegen::package
