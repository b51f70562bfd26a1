// The duration a run waits for the device, from "--timeout-seconds". Any
// value the clocks cannot hold is no practical limit: it saturates at a
// wait long enough to outlast the run yet safe to add to any clock reading,
// so no deadline wraps into the past.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

// About a century: far beyond any run, and well inside the range a
// nanosecond clock can add to its current reading.
inline constexpr std::chrono::nanoseconds kLongestRunTimeout = std::chrono::hours(24 * 36525);

// `seconds` as a duration, capped at `kLongestRunTimeout`.
std::chrono::nanoseconds run_timeout(std::uint64_t seconds);

}  // namespace quorvel
