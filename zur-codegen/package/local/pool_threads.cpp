/*
 * Takes the smaller of two limits read anew on each call, so a later change to either shows in the
 * next result.
 */
#include "zur-codegen/package/local/pool_threads.hpp"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>

namespace zur_codegen::package::local {

std::size_t pool_threads() {
  // Raised to one while still signed, since a negative count would become huge in the cast.
  const auto arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(1, std::min(arena, allowed));
}

}  // namespace zur_codegen::package::local
