// The measured time of a profiled benchmark run: every tile records its cycle
// counter when its timed work starts and ends, and the run took as long as
// its slowest tile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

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

// Logs "benchmark device cycles" (target "quorvel") for one run of `workload`:
// the device cycles the profile bindings of `image` measured (the largest and
// smallest per-tile interval over every timed tile, none when the package has
// no readable profile) beside the compiler's final cycle estimate of the
// package, none when the run does not have it.
void log_benchmark_cycles(std::string_view workload, std::span<const zur_package::Binding> outputs,
                          std::span<const std::uint8_t> image, std::optional<std::uint64_t> final_estimate);

}  // namespace quorvel
