#include "quorvel/heap_tuning.hpp"

#include <unistd.h>

#include <cstdlib>

namespace quorvel {

void restart_with_heap_tuning(const char* program, char* const* argv) {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  if (::setenv("GLIBC_TUNABLES", kHeapTuning, 0) != 0) return;
  ::execv(program, argv);
  // Not restarted: the program runs on the allocator's defaults.
  ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace quorvel
