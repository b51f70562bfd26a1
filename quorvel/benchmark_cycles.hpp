// The measured time of a profiled benchmark run: every tile records its cycle
// counter when its timed work starts and ends, and the run took as long as
// its slowest tile.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

struct BenchmarkCycles {
  // The largest per-tile interval.
  std::uint32_t cycles = 0;
  // The smallest per-tile interval.
  std::uint32_t minimum_cycles = 0;
};

// Reads "profile.start-cycle" and "profile.end-cycle" from the output image;
// an interval is taken modulo 2^32, so a counter that wrapped between the two
// readings still counts. Errors: those of `binding_u32_values`, "benchmark
// profile bindings have {} start and {} end samples for {} tiles", "benchmark
// cycle interval is zero" (no interval, or all zero).
std::expected<BenchmarkCycles, zur_common::Error> benchmark_cycles(std::span<const zur_package::Binding> outputs,
                                                                   std::span<const std::uint8_t> image,
                                                                   std::uint16_t tiles);

}  // namespace quorvel
