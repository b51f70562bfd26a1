// The final pass of package assembly: the tensors placed into what the
// sizing pass left, the exchanges lowered and improved for that placement,
// the host transfers planned and every tile lowered and emitted at the final
// addresses, each final size checked against the room the sizing pass
// reserved for it, and the tile images and the package built and validated.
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
#include "zur-codegen/package/assembly/final_size_adjustments.hpp"
#include "zur-codegen/package/assembly/sizing_pass.hpp"
#include "zur-codegen/package/built_application.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/validation/scheduled_plan.hpp"

namespace zur_codegen::package::assembly {

// Steps in order, the first failure ending the pass: phases "place_storage",
// "lower_exchanges" (with the plan's schedule recipes, which keep the
// schedules) and "optimize_exchange_placement", the cycle estimate, final
// bindings, host data ranges and host transfers, the final lowering context
// with its exchange table check, phases "prepare_tile_code",
// "emit_tile_code" and "build_tile_images", and the package. Returns the
// final cycle estimate and the built package. With `cycles_to_beat`, a
// program whose final cycle estimate reaches it ends the pass there: it
// cannot win, and its package (left empty) would be built only to be dropped.
// A requested `stop` reaches both exchange lowerings' placement loops, and
// the pass ends after either step with `ExchangeLoweringError::stopped()`.
std::expected<std::pair<std::uint64_t, BuiltApplication>, PackageBuildError> run_final_pass(
    validation::ScheduledPlan& plan, const mid::PipelineConfig& config,
    std::span<const std::vector<std::uint8_t>> objects, const kernel::build::KernelBuildPlan& kernel_plan,
    std::uint32_t run_invocations, SizingPass sizing, const FinalSizeAdjustments& adjustments,
    std::optional<std::uint64_t> cycles_to_beat = std::nullopt, std::stop_token stop = {});

}  // namespace zur_codegen::package::assembly
