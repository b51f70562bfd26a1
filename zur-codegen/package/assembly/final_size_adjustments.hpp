// Bytes added to the final pass's measured sizes before they are checked
// against the rooms the sizing pass reserved. A real build never grows, so
// this is how tests reach the checks of a final size that outgrew its room;
// `build_package_from_objects` always passes none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/package/built_application.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/validation/scheduled_plan.hpp"

namespace zur_codegen::package::assembly {

struct FinalSizeAdjustments {
  // Added to the final host programs' size.
  std::uint32_t host_code_bytes = 0;
  // Added to the final exchange table's end.
  std::uint32_t exchange_table_bytes = 0;
  // Added to the largest final generated code.
  std::uint32_t generated_code_bytes = 0;
};

// `build_package_from_objects` with the final sizes enlarged by `adjustments`.
std::expected<std::pair<std::uint64_t, BuiltApplication>, PackageBuildError> build_package_adjusted(
    validation::ScheduledPlan& plan, const mid::PipelineConfig& config,
    std::span<const std::vector<std::uint8_t>> objects, const kernel::build::KernelBuildPlan& kernel_plan,
    std::uint32_t run_invocations, const FinalSizeAdjustments& adjustments,
    std::optional<std::uint64_t> cycles_to_beat = std::nullopt, std::stop_token stop = {});

}  // namespace zur_codegen::package::assembly
