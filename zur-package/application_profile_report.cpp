// Reading a profiled run's counters out of its collected host output: find
// where the "profile.cycles" binding starts among the outputs laid end to
// end, then read each planned tile's slice as little-endian u32 counters.
#include <limits>
#include <map>

#include <fmt/format.h>

#include "zur-package/application.hpp"
#include "zur-package/profile_report.hpp"

namespace zur_package {

namespace {

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// Tests against the room left above a, so the addition itself never wraps.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return b > MAX_U64 - a ? MAX_U64 : a + b; }

// The bytes a binding occupies in the collected output: the furthest end of
// its slices, 0 without slices.
std::uint64_t host_size(const Binding& binding) {
  std::uint64_t size = 0;
  // Takes the furthest end, not the sum of lengths: slices at 0 with length 16 and at 8 with
  // length 16 give 24. Gaps count too.
  for (const RegionSlice& slice : binding.slices) size = std::max(size, saturating_sum(slice.host_offset, slice.length));
  return size;
}

// The binding pointer refers into the searched list and is valid only while that list is
// unchanged.
struct ProfileBindingAt {
  const Binding* binding = nullptr;
  std::uint64_t start = 0;
};

// Adds up the sizes of the outputs listed before the first match, so the order of the list decides
// where the counters are read.
std::expected<ProfileBindingAt, PackageError> find_profile_binding(const std::vector<Binding>& outputs) {
  std::uint64_t offset = 0;
  for (const Binding& binding : outputs) {
    if (binding.name == "profile.cycles") return ProfileBindingAt{&binding, offset};
    const std::uint64_t size = host_size(binding);
    if (size > MAX_U64 - offset) return std::unexpected(PackageError::invalid("output binding size overflow"));
    offset += size;
  }
  return std::unexpected(PackageError::invalid("application has no cycle profile binding"));
}

std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  // Each byte is widened before its shift; bytes 10 27 00 00 in hex give 0x2710, which is 10000.
  // The caller must have checked that four bytes are there.
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

std::expected<TileProfile, PackageError> tile_profile(const TileProfilePlan& plan, const RegionSlice& slice,
                                                      std::uint64_t binding_start,
                                                      std::span<const std::uint8_t> output) {
  // Neighbouring steps share a counter, so 3 steps need 4 counters, or 16 bytes. A plan without
  // steps still needs one counter.
  const std::uint64_t counters = std::uint64_t{plan.steps.size()} + 1;
  const std::uint64_t expected = counters > MAX_U64 / 4 ? MAX_U64 : 4 * counters;
  if (slice.length != expected) {
    return std::unexpected(PackageError::invalid(
        fmt::format("cycle profile slice for tile {} has size {}, expected {}", plan.tile, slice.length, expected)));
  }
  // The order matters: the second test adds the two offsets, which cannot wrap once the first has
  // passed. Together they keep the sums below from wrapping.
  if (slice.host_offset > MAX_U64 - binding_start || expected > MAX_U64 - (binding_start + slice.host_offset)) {
    return std::unexpected(PackageError::invalid("profile output range overflow"));
  }
  const std::uint64_t start = binding_start + slice.host_offset;
  if (start + expected > output.size()) {
    return std::unexpected(PackageError::invalid("profile binding exceeds runtime output"));
  }
  TileProfile profile{.tile = plan.tile, .samples = {}};
  profile.samples.reserve(plan.steps.size());
  for (std::size_t k = 0; k < plan.steps.size(); ++k) {
    // Step 2 of a tile starting at byte 100 reads its counters at 108 and 112.
    profile.samples.push_back(CycleSample{.step = plan.steps[k],
                                          .start = read_u32_le(output, start + 4 * k),
                                          .end = read_u32_le(output, start + 4 * (k + 1))});
  }
  return profile;
}

}  // namespace

std::expected<ProfileReport, PackageError> Application::profile_report(std::span<const std::uint8_t> output,
                                                                       std::uint64_t clock_hz) const {
  const auto found = find_profile_binding(outputs);
  if (!found) return std::unexpected(found.error());
  std::map<std::uint32_t, const RegionSlice*> slices;
  // When a tile has several slices, the last listed one is used.
  for (const RegionSlice& slice : found->binding->slices) slices.insert_or_assign(slice.tile, &slice);

  ProfileReport report{.tiles = {}, .clock_hz = clock_hz};
  // Tiles are reported in plan order, and the first failing plan ends the call without a partial
  // report.
  for (const TileProfilePlan& plan : profile_tiles) {
    const auto slice = slices.find(plan.tile);
    if (slice == slices.end()) {
      return std::unexpected(PackageError::invalid(fmt::format("cycle profile has no slice for tile {}", plan.tile)));
    }
    auto tile = tile_profile(plan, *slice->second, found->start, output);
    if (!tile) return std::unexpected(std::move(tile.error()));
    report.tiles.push_back(std::move(*tile));
  }
  return report;
}

}  // namespace zur_package
