// How many threads the BLAS library may start. The library starts all of
// its threads the moment it is loaded and reads its thread count from the
// environment only then, so the count goes into the environment before the
// library is loaded: at program start-up, and again (a no-op by then) just
// before the host reference loads the library for its first product.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::diagnostic {

// Once per process: unless the environment already names a BLAS or OpenMP
// thread count (even an empty one, which is left to the library), sets
// OPENBLAS_NUM_THREADS to at most four, fewer when the process may run on
// fewer processors. Returns the count it set, the same on every call. Call
// it first while the process has a single thread: it changes the environment.
std::optional<std::uint32_t> limit_blas_threads();

}  // namespace quorvel::diagnostic
