// Where package assembly meets cycle profiling. The compiler does not
// instrument tile programs with cycle samples yet, so a profiled build is
// refused before anything is linked or laid out, with the same text the
// "profile.cycles" binding gives. Everything the assembly does differently
// for a profiled package (the samples' memory, the sample addresses handed to
// code emission, the tiles' profile plans) is asked of this seam, so that
// profiling has one place to arrive at.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::assembly {

// Invalid "cycle profiling is not supported" when the configuration asks for
// cycle profiling.
std::expected<void, PackageBuildError> refuse_cycle_profiling(const mid::PipelineConfig& config);

// The cycle-sample words code emission stores at the start and end of every
// run: none without profiling.
struct CycleSampleAddresses {
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> end;
};
CycleSampleAddresses cycle_sample_addresses();

// Bytes of cycle-profile samples per tile: none without profiling.
inline constexpr std::uint32_t kProfileBytes = 0;
// The samples' base address on every tile: none without profiling.
inline constexpr std::uint32_t kProfileBase = 0;

// The package's tile profile plans: none without profiling.
std::vector<zur_package::TileProfilePlan> tile_profile_plans();

}  // namespace zur_codegen::package::assembly
