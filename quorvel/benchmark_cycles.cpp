/*
 * Turns start and end cycle samples, found by binding name in an image, into the longest and
 * shortest interval of the tiles. benchmark_cycles returns these or an error; log_benchmark_cycles
 * logs them beside an estimate, taking the tile count from the samples themselves. A failed
 * measurement is not passed to the caller: the line is still logged, with empty cycle fields and
 * zero timed tiles.
 */
#include "quorvel/benchmark_cycles.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quorvel/binding_values.hpp"
#include "zur-common/log.hpp"

namespace quorvel {

using zur_common::Error;

std::expected<BenchmarkCycles, Error> benchmark_cycles(std::span<const zur_package::Binding> outputs,
                                                       std::span<const std::uint8_t> image, std::uint16_t tiles) {
  auto start = binding_u32_values(outputs, image, "profile.start-cycle");
  if (!start) return std::unexpected(std::move(start).error());
  auto end = binding_u32_values(outputs, image, "profile.end-cycle");
  if (!end) return std::unexpected(std::move(end).error());
  // Unequal counts must stop here, since transform ends at the shorter range and would leave zeros
  // in the tail, giving a false minimum.
  if (start->size() != tiles || end->size() != start->size()) {
    return std::unexpected(
        Error::msg(fmt::format("benchmark profile bindings have {} start and {} end samples for {} tiles",
                               start->size(), end->size(), tiles)));
  }
  std::vector<std::uint32_t> intervals(start->size());
  // Unsigned subtraction works modulo 2^32, so one counter wrap does no harm: start 0xFFFFFFF0 and
  // end 0x10 give 32.
  std::ranges::transform(*end, *start, intervals.begin(),
                         [](std::uint32_t e, std::uint32_t s) { return static_cast<std::uint32_t>(e - s); });
  // Emptiness is tested first because max needs an element. A single idle tile passes: intervals 0
  // and 40 give a minimum of 0.
  if (intervals.empty() || std::ranges::max(intervals) == 0) {
    return std::unexpected(Error::msg("benchmark cycle interval is zero"));
  }
  return BenchmarkCycles{std::ranges::max(intervals), std::ranges::min(intervals)};
}

void log_benchmark_cycles(std::string_view workload, std::span<const zur_package::Binding> outputs,
                          std::span<const std::uint8_t> image, std::optional<std::uint64_t> final_estimate) {
  using zur_common::log::field;
  // Every tile the profile timed, whatever the run's tile count.
  auto start = binding_u32_values(outputs, image, "profile.start-cycle");
  const auto timed = start ? static_cast<std::uint16_t>(std::min<std::size_t>(start->size(), UINT16_MAX)) : 0;
  auto measured = start ? benchmark_cycles(outputs, image, timed) : std::unexpected(start.error());
  std::optional<std::uint32_t> cycles;
  std::optional<std::uint32_t> minimum;
  if (measured) {
    cycles = measured->cycles;
    minimum = measured->minimum_cycles;
  }
  ZUR_LOG(Info, "quorvel", "benchmark device cycles", field("workload", workload), field("cycles", cycles),
          field("minimum_tile_cycles", minimum), field("timed_tiles", measured ? timed : 0),
          field("final_estimate_cycles", final_estimate));
}

}  // namespace quorvel
