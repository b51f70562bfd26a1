#include "zur-codegen/package/assembly/cycle_profiling.hpp"

namespace zur_codegen::package::assembly {

std::expected<void, PackageBuildError> refuse_cycle_profiling(const mid::PipelineConfig& config) {
  if (config.profiling) return std::unexpected(PackageBuildError::invalid("cycle profiling is not supported"));
  return {};
}

CycleSampleAddresses cycle_sample_addresses() { return {}; }

std::vector<zur_package::TileProfilePlan> tile_profile_plans() { return {}; }

}  // namespace zur_codegen::package::assembly
