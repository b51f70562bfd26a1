/*
 * Walks the physical tiles in ascending order, takes each one's step count and turns it into a
 * slice, while a running host offset packs the slices without gaps. The inactive count is computed
 * once, because it depends on the program alone. The counter total becomes the single dimension of
 * the shape, so shape and slices cover the same words.
 */
#include "zur-codegen/package/profile/profile_binding.hpp"

#include <limits>

#include "zur-codegen/package/integer_conversion_error.hpp"
#include "zur-codegen/package/profile/profile_step_count.hpp"

namespace zur_codegen::package::profile {

std::expected<zur_package::Binding, PackageBuildError> profile_binding(const low::LowProgram& program,
                                                                      std::span<const std::uint16_t> tiles,
                                                                      std::uint32_t base) {
  const std::uint64_t inactive_steps = inactive_profile_step_count(program);
  zur_package::Binding binding{.name = "profile.cycles", .precision = "u32", .shape = {}, .slices = {}};
  std::uint64_t host_offset = 0;
  std::uint64_t counters = 0;
  for (std::size_t physical = 0; physical < tiles.size(); ++physical) {
    const std::uint16_t logical = tiles[physical];
    // A logical id beyond the graph's tiles or the program's work lists takes the shared inactive
    // count.
    const std::uint64_t steps = logical < program.graph->tile_count && logical < program.tiles.size()
                                    ? profile_step_count(program, program.tiles[logical].work)
                                    : inactive_steps;
    if (steps == 0) continue;
    // 0xFFFFFFFF steps are refused as well, since their steps + 1 counters would no longer fit
    // u32.
    if (steps >= 0xFFFFFFFF || physical > 0xFFFFFFFF) {
      return std::unexpected(PackageBuildError(IntegerConversionError{}));
    }
    // 3 steps need 4 counters, so 16 bytes, and the next slice starts 16 bytes further on in the
    // host's data.
    const std::uint64_t length = 4 * (steps + 1);
    binding.slices.push_back(zur_package::RegionSlice{.tile = static_cast<std::uint32_t>(physical),
                                                      .address = base,
                                                      .host_offset = host_offset,
                                                      .length = length});
    // Compared by subtraction, so that the test itself cannot wrap.
    if (length > std::numeric_limits<std::uint64_t>::max() - host_offset) {
      return std::unexpected(PackageBuildError::invalid("profile binding offset overflow"));
    }
    host_offset += length;
    counters += steps + 1;
    // Tested on each tile with steps, which keeps the narrowing after the loop lossless.
    if (counters > 0xFFFFFFFF) return std::unexpected(PackageBuildError::invalid("profile binding sample count overflow"));
  }
  binding.shape.push_back(static_cast<std::uint32_t>(counters));
  return binding;
}

}  // namespace zur_codegen::package::profile
