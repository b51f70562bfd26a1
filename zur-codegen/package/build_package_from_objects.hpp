// Package assembly: turns one candidate that validation placed and
// exchange-lowered once, and the compiled runtime and kernel objects, into a
// validated package for every physical tile of the device, with what the
// build driver keeps of it. Code and table sizes depend on addresses and the
// addresses on the sizes, so it works in two passes over one tile memory
// map: a sizing pass on the candidate's provisional addresses reserves room
// for the runtime image, host programs, generated code, exchange row tables
// and host descriptors; a final pass places the tensors into what is left,
// lowers everything again at the final addresses and refuses any final size
// that outgrew its room. Nothing is retried inside one assembly.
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

namespace zur_codegen::package {

// Returns the final cycle estimate and the built package. `objects` holds
// the compiled runtime object first, then one object per compilation of
// `kernel_plan`; `run_invocations` is how often one "run" host call runs the
// program. The plan's schedule recipes are updated with the final lowering's
// schedules, whatever the outcome; its provisional exchange phases are
// consumed once the sizing pass has read them (the built package holds the
// final ones). Reads `profiling` (refused for now:
// Invalid "cycle profiling is not supported"), `exchange_table_budget_bytes`
// and `exchange_diagnostics` of `config`. Every phase is timed through
// `build_phase`: "link_runtime", "size_tile_code", "place_storage",
// "lower_exchanges", "optimize_exchange_placement", "prepare_tile_code",
// "emit_tile_code", "build_tile_images". With `cycles_to_beat`, a program
// whose final cycle estimate reaches it is not built into a package: the
// result holds its cycles and an empty package, since it cannot win. Once
// `stop` is requested the exchange lowerings give up and the final pass
// ends with `ExchangeLoweringError::stopped()`: for a candidate whose
// contest was decided, whose outcome nobody reads.
std::expected<std::pair<std::uint64_t, BuiltApplication>, PackageBuildError> build_package_from_objects(
    validation::ScheduledPlan& plan, const mid::PipelineConfig& config,
    std::span<const std::vector<std::uint8_t>> objects, const kernel::build::KernelBuildPlan& kernel_plan,
    std::uint32_t run_invocations, std::optional<std::uint64_t> cycles_to_beat = std::nullopt,
    std::stop_token stop = {});

}  // namespace zur_codegen::package
