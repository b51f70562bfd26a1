#include "quorvel/benchmark_cycles.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quorvel/binding_values.hpp"

namespace quorvel {

using zur_common::Error;

std::expected<BenchmarkCycles, Error> benchmark_cycles(std::span<const zur_package::Binding> outputs,
                                                       std::span<const std::uint8_t> image, std::uint16_t tiles) {
  auto start = binding_u32_values(outputs, image, "profile.start-cycle");
  if (!start) return std::unexpected(std::move(start).error());
  auto end = binding_u32_values(outputs, image, "profile.end-cycle");
  if (!end) return std::unexpected(std::move(end).error());
  if (start->size() != tiles || end->size() != start->size()) {
    return std::unexpected(Error::msg(fmt::format("benchmark profile bindings have {} start and {} end samples for {} tiles",
                                                  start->size(), end->size(), tiles)));
  }
  std::vector<std::uint32_t> intervals(start->size());
  std::ranges::transform(*end, *start, intervals.begin(),
                         [](std::uint32_t e, std::uint32_t s) { return static_cast<std::uint32_t>(e - s); });
  if (intervals.empty() || std::ranges::max(intervals) == 0) {
    return std::unexpected(Error::msg("benchmark cycle interval is zero"));
  }
  return BenchmarkCycles{std::ranges::max(intervals), std::ranges::min(intervals)};
}

}  // namespace quorvel
