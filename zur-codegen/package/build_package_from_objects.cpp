#include "zur-codegen/package/build_package_from_objects.hpp"

#include <vector>

#include "zur-codegen/package/assembly/final_pass.hpp"
#include "zur-codegen/package/assembly/final_size_adjustments.hpp"
#include "zur-codegen/package/assembly/sizing_pass.hpp"
#include "zur-codegen/package/build_phase.hpp"

namespace zur_codegen::package {

namespace assembly {

std::expected<std::pair<std::uint64_t, BuiltApplication>, PackageBuildError> build_package_adjusted(
    validation::ScheduledPlan& plan, const mid::PipelineConfig& config,
    std::span<const std::vector<std::uint8_t>> objects, const kernel::build::KernelBuildPlan& kernel_plan,
    std::uint32_t run_invocations, const FinalSizeAdjustments& adjustments,
    std::optional<std::uint64_t> cycles_to_beat, std::stop_token stop) {
  auto sizing = run_sizing_pass(plan, config, objects, kernel_plan, run_invocations);
  if (!sizing) return std::unexpected(std::move(sizing.error()));
  // The final pass lowers every exchange again at the final addresses; the
  // provisional phases, as large as the final ones, are freed before it.
  std::vector<exchange::PhysicalExchangePhase>().swap(plan.exchange_phases);
  return run_final_pass(plan, config, objects, kernel_plan, run_invocations, std::move(*sizing), adjustments,
                        cycles_to_beat, std::move(stop));
}

}  // namespace assembly

std::expected<std::pair<std::uint64_t, BuiltApplication>, PackageBuildError> build_package_from_objects(
    validation::ScheduledPlan& plan, const mid::PipelineConfig& config,
    std::span<const std::vector<std::uint8_t>> objects, const kernel::build::KernelBuildPlan& kernel_plan,
    std::uint32_t run_invocations, std::optional<std::uint64_t> cycles_to_beat, std::stop_token stop) {
  // The assembly's own phases leave its bookkeeping between them unnamed;
  // this one holds all of it, so the phases of a build account for its time.
  return build_phase("assemble_package", [&] {
    return assembly::build_package_adjusted(plan, config, objects, kernel_plan, run_invocations, {}, cycles_to_beat,
                                            std::move(stop));
  });
}

}  // namespace zur_codegen::package
