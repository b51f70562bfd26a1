#include "zur-codegen/package/local/build_room.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "zur-codegen/package/local/candidate_waves.hpp"

namespace zur_codegen::package::local {

namespace {

std::uint64_t mebibytes_up(std::uint64_t bytes) { return bytes / (1 << 20) + (bytes % (1 << 20) != 0 ? 1 : 0); }

// What the tighter of the limits on the process leaves a build, and the
// words naming it; none when no limit is set. A build allocates: under an
// address-space or data limit it takes what the heaps hold unused before it
// maps anything new.
struct LimitLeft {
  std::uint64_t bytes = 0;
  std::string named;
};

std::optional<LimitLeft> limit_left(const zur_common::ProcessMemory& now) {
  const std::optional<std::uint64_t> limit_bytes =
      now.limit_room ? std::optional(now.limit_room->bytes + now.limit_room->heap_spare) : std::nullopt;
  if (now.cgroup_room && (!limit_bytes || *now.cgroup_room <= *limit_bytes)) {
    return LimitLeft{*now.cgroup_room, "the memory cgroup's limit"};
  }
  if (!limit_bytes) return std::nullopt;
  return LimitLeft{*limit_bytes, fmt::format("the process's {} limit of {} MiB", now.limit_room->limit_name,
                                             now.limit_room->limit >> 20)};
}

}  // namespace

std::uint64_t build_growth(const zur_common::ProcessMemory& before, const zur_common::ProcessMemory& after) {
  const std::uint64_t from = before.resident.value_or(0);
  const std::uint64_t now = after.resident.value_or(0);
  const std::uint64_t held = now > from ? now - from : 0;
  const std::uint64_t peak = after.peak_resident.value_or(0);
  if (before.peak_resident && peak <= *before.peak_resident) return held;
  return std::max(held, peak > from ? peak - from : 0);
}

bool attempt_fits_beside_incumbent(std::uint64_t placed_growth, std::optional<std::uint64_t> room) {
  // The incumbent's rest and the attempt, in units of `placed_growth`;
  // dividing the room keeps a large growth from overflowing.
  constexpr std::uint64_t kBothBuilds = (kValidationGrowthPerPlacedGrowth - 1) + kValidationGrowthPerPlacedGrowth;
  return !room || *room / 2 / kBothBuilds >= placed_growth;
}

std::expected<std::size_t, PackageBuildError> builds_at_once(std::optional<std::uint64_t> growth,
                                                             const zur_common::ProcessMemory& now,
                                                             std::size_t threads) {
  if (step_wave_size(0, growth, now.room(), threads) >= 2) return 2;
  const std::optional<LimitLeft> left = limit_left(now);
  if (!growth || !left || *growth <= left->bytes) return 1;
  return std::unexpected(PackageBuildError::invalid(
      fmt::format("out of memory: a build of the plan search grows the process by about {} MiB, but {} MiB are "
                  "left under {}",
                  mebibytes_up(*growth), left->bytes >> 20, left->named)));
}

}  // namespace zur_codegen::package::local
