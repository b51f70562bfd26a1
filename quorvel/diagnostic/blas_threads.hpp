// How many threads the BLAS library may start. The library reads its thread
// count from the environment when it is loaded and starts those threads at
// once; a thread it cannot start it answers with SIGINT and a dead handle
// that crashes the process at exit, and a buffer it cannot map it retries
// forever. So the program lets it start none as it loads and starts the
// threads it wants afterwards (host_sgemm.hpp), no more than the process may
// still start and map.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::diagnostic {

// The most threads the program wants the library to run on.
inline constexpr std::uint32_t kMostBlasThreads = 4;

// Once per process: unless the environment already names a BLAS or OpenMP
// thread count (even an empty one, which is left to the library), sets
// OPENBLAS_NUM_THREADS to 1 for the library's load and returns the count the
// program wants afterwards: at most four, fewer when the process may run on
// fewer processors. The same on every call. Call it first while the process
// has a single thread: it changes the environment.
std::optional<std::uint32_t> limit_blas_threads();

// The threads the library starts as it loads when the environment names
// their count, by the library's own rule: the first of OPENBLAS_NUM_THREADS,
// GOTO_NUM_THREADS and OMP_NUM_THREADS that holds a positive number, else
// the processors the process may run on, and never more than those.
std::uint32_t threads_named_by_environment();

// The processors the process may run on: its CPU affinity set, else the
// machine's count; 1 when neither can be determined.
std::uint32_t available_parallelism();

}  // namespace quorvel::diagnostic
