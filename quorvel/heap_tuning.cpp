/*
 * Sets three glibc malloc parameters through mallopt, or none when GLIBC_TUNABLES exists, even
 * empty.
 */
#include "quorvel/heap_tuning.hpp"

#include <malloc.h>

#include <cstdlib>

namespace quorvel {

void tune_heap() {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  ::mallopt(M_TOP_PAD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace quorvel
