#include "zur-codegen/package/local/validate.hpp"

#include <utility>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/package/build_package_from_objects.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/expand_and_screen.hpp"
#include "zur-codegen/package/local/cycles_lower_bound.hpp"
#include "zur-codegen/package/local/kernel_objects.hpp"
#include "zur-codegen/package/local/kernel_plan.hpp"
#include "zur-codegen/package/local/materializable_kernel_runs.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-common/log.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package::local {

namespace {

using ValidatedPackage = std::pair<std::uint64_t, BuiltApplication>;

// Phase "plan_kernels" unless the plan was made already, "compile_kernels",
// then the assembly.
std::expected<ValidatedPackage, PackageBuildError> build_candidate_package(
    validation::ScheduledPlan& plan, const ValidatorContext& context,
    std::optional<kernel::build::KernelBuildPlan> planned) {
  auto kernel_plan = planned ? std::expected<kernel::build::KernelBuildPlan, PackageBuildError>(std::move(*planned))
                             : plan_kernels(plan.low);
  if (!kernel_plan) return std::unexpected(std::move(kernel_plan.error()));
  auto objects = build_phase("compile_kernels", [&] { return kernel_objects(*kernel_plan, context); });
  if (!objects) return std::unexpected(std::move(objects.error()));
  return build_package_from_objects(plan, context.pipeline, *objects, *kernel_plan, context.package.run_invocations);
}

}  // namespace

std::expected<std::optional<ValidatedCandidate>, PackageBuildError> validate(
    const mid::baseline::Baseline& baseline, const mid::PipelineConfig& config,
    const std::optional<std::vector<std::uint16_t>>& tile_mapping,
    const std::shared_ptr<low::expand::cache::ExpansionCache>& cache, exchange::reuse::ExchangeScheduleCache& recipes,
    const ValidatorContext& context, std::optional<std::uint64_t> cycles_to_beat, ExpansionHandOver* hand_over) {
  // The expansion this call makes, kept for `hand_over` until it succeeds.
  std::optional<ExpandedProgram> expanded;
  // Every step of the back end runs in a named phase, so the phase events of
  // one candidate account for all of its time.
  auto screened = build_phase("expand_and_screen", [&]() -> std::expected<ScreenedProgram, PackageBuildError> {
    if (hand_over != nullptr && hand_over->expanded) {
      if (auto passed = screen_expanded(*hand_over->expanded, baseline.program, config); !passed) {
        return std::unexpected(std::move(passed.error()));
      }
      return lower_expanded(*hand_over->expanded, config, tile_mapping);
    }
    auto measured = expand_and_measure(baseline.program, config, cache);
    if (!measured) return std::unexpected(std::move(measured.error()));
    if (hand_over != nullptr) expanded = *measured;
    return lower_expanded(std::move(*measured), config, tile_mapping);
  });
  if (!screened) return std::unexpected(std::move(screened.error()));
  std::optional<kernel::build::KernelBuildPlan> kernel_plan;
  if (cycles_to_beat) {
    // Scheduling a device-scale phase can take far longer than the rest of
    // the back end; a candidate that cannot win is not worth it.
    const auto bound = build_phase("bound_candidate_cycles", [&]() -> std::expected<std::uint64_t, PackageBuildError> {
      return cycles_lower_bound(screened->program);
    });
    if (*bound >= *cycles_to_beat) {
      ZUR_LOG(Info, "zur_codegen::package::local", "stopped candidate at its cycles lower bound",
              zur_common::log::field("cycles_lower_bound", *bound), zur_common::log::field("cycles", *cycles_to_beat));
      return std::nullopt;
    }
    // A candidate that fails, whatever the error, loses to the incumbent the
    // same way; one whose kernel runs cannot be materialised is refused
    // before its exchanges are scheduled instead of after.
    auto planned = plan_kernels(screened->program);
    if (!planned) return std::unexpected(std::move(planned.error()));
    auto checked = build_phase("check_kernel_runs", [&] {
      return check_kernel_runs_materialize(screened->program, *planned);
    });
    if (!checked) return std::unexpected(std::move(checked.error()));
    kernel_plan = std::move(*planned);
  }
  auto placement = build_phase("place_candidate", [&]() -> std::expected<place::Placement, PackageBuildError> {
    const std::vector<memory::AddressRange> usable = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};
    auto placed = place::place_with_offset(screened->program, usable, 0);
    if (!placed) return std::unexpected(PackageBuildError::placement(std::move(placed.error())));
    return std::move(*placed);
  });
  if (!placement) return std::unexpected(std::move(placement.error()));
  auto lowered = build_phase(
      "lower_candidate_exchanges", [&]() -> std::expected<std::vector<exchange::PhysicalExchangePhase>, PackageBuildError> {
        auto topology = zur_exchange::Topology::create(z600_tile_order(config.tile_count));
        if (!topology) return std::unexpected(PackageBuildError(std::move(topology.error())));
        auto exchanges = exchange::lower_exchanges_cached(screened->program, *placement, *topology, false, recipes);
        if (!exchanges) return std::unexpected(PackageBuildError(std::move(exchanges.error())));
        return std::move(exchanges->phases);
      });
  if (!lowered) return std::unexpected(std::move(lowered.error()));

  validation::ScheduledPlan plan{.low = std::move(screened->program),
                                 .placement = std::move(*placement),
                                 .exchange_phases = std::move(*lowered),
                                 .schedule_recipes = recipes};
  auto built = build_candidate_package(plan, context, std::move(kernel_plan));
  // The caller keeps the schedules the whole back end settled on, even after a failure.
  recipes = plan.schedule_recipes;
  if (!built) return std::unexpected(std::move(built.error()));
  if (expanded) hand_over->expanded = std::move(expanded);
  return std::optional(ValidatedCandidate{.plan = std::move(plan), .cycles = built->first, .application = std::move(built->second)});
}

}  // namespace zur_codegen::package::local
