// How many threads the plan search's work really runs on: the task arena's
// concurrency, capped by the process-wide limit of the pool's parallelism
// (a `tbb::global_control`, which the program sets when a pids cgroup or a
// process limit leaves it fewer threads than its cores). The arena's own
// figure ignores that limit, so sizing work from it alone would count
// threads the pool never starts.
#pragma once

#include <cstddef>

namespace zur_codegen::package::local {

// At least one.
std::size_t pool_threads();

}  // namespace zur_codegen::package::local
