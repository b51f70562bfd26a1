/*
 * Sizes and reserves the memory for per-tile cycle counters, has each tile's program instrumented
 * against it, and gathers the resulting plans. The base address found by the allocation ties the
 * steps together: handed on in ProfileInstrumentation, it switches instrumentation on, and its
 * absence yields empty results. Allocation must therefore come before instrumentation.
 */
#include "zur-codegen/package/assembly/cycle_profiling.hpp"

#include <algorithm>

#include "zur-codegen/package/bindings/cycle_binding.hpp"
#include "zur-codegen/package/integer_conversion_error.hpp"
#include "zur-codegen/package/profile/instrument_profile.hpp"
#include "zur-codegen/package/profile/profile_step_count.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::assembly {

std::expected<ProfileSamples, PackageBuildError> allocate_profile_samples(const low::LowProgram& program,
                                                                          bool profiling,
                                                                          memory::TileMemoryMap& map) {
  if (!profiling) return ProfileSamples{};
  std::uint64_t steps = program.graph->exchange_phases.size();
  // A tile without work of its own counts its waits through tile 0's
  // exchanges, repeats and checkpoints, which can outnumber both: a repeat
  // whose body has no steps still is one wait.
  steps = std::max(steps, profile::inactive_profile_step_count(program));
  for (const low::TileWorkList& list : program.tiles) {
    steps = std::max(steps, profile::profile_step_count(program, list.work));
  }
  // One counter more than the steps: 5 steps take 6 counters, or 24 bytes.
  const std::uint64_t counters = steps + 1;
  if (counters > 0xFFFFFFFF) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  // Beyond this, 4 × counters would not fit 32 bits; at the limit it is 0xFFFFFFFC. The u32 test
  // comes first because this one would also catch its cases and report them differently.
  if (counters > 0x3FFFFFFF) return std::unexpected(PackageBuildError::invalid("profile storage size overflow"));
  const auto bytes = static_cast<std::uint32_t>(4 * counters);
  auto allocation = map.allocate({.name = "cycle profile samples",
                                  .lower = zur_package::EXECUTABLE_END,
                                  .upper = zur_package::HOST_DATA_RANGE.end,
                                  .size = bytes,
                                  .start_alignment = 4,
                                  .end_alignment = 4,
                                  .trailing_bytes = 0});
  if (!allocation) return std::unexpected(PackageBuildError(allocation.error()));
  return ProfileSamples{allocation->range.first, bytes};
}

CycleSampleAddresses cycle_sample_addresses(bool profiling) {
  if (!profiling) return {};
  return {bindings::PROFILE_START_CYCLE_ADDRESS, bindings::PROFILE_END_CYCLE_ADDRESS};
}

std::expected<std::optional<zur_package::TileProfilePlan>, PackageBuildError> instrument_tile_program(
    const ProfileInstrumentation& profiling, std::uint16_t logical, std::size_t physical, tile::TileProgram& program) {
  // Tested before the program pointer is used, which may be null when profiling is off.
  if (!profiling.base) return std::nullopt;
  // Without this the cast below would truncate the number and name another tile.
  if (physical > 0xFFFFFFFF) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  auto plan = profile::instrument_profile(*profiling.program, profiling.phases, logical,
                                          static_cast<std::uint32_t>(physical), program, *profiling.base);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::move(*plan);
}

std::vector<zur_package::TileProfilePlan> tile_profile_plans(
    std::vector<std::optional<zur_package::TileProfilePlan>> plans) {
  std::vector<zur_package::TileProfilePlan> kept;
  for (auto& plan : plans) {
    // Skipping entries means that a plan's position in the result no longer tells its physical
    // tile.
    if (plan && !plan->steps.empty()) kept.push_back(std::move(*plan));
  }
  return kept;
}

}  // namespace zur_codegen::package::assembly
