#include "zur-codegen/package/local/validate.hpp"

#include <utility>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/low/lent_program.hpp"
#include "zur-codegen/package/build_package_from_objects.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/expand_and_screen.hpp"
#include "zur-codegen/package/local/beside_kernel_build.hpp"
#include "zur-codegen/package/local/cycles_lower_bound.hpp"
#include "zur-codegen/package/local/kernel_plan.hpp"
#include "zur-codegen/package/local/materializable_kernel_runs.hpp"
#include "zur-codegen/package/local/search_log_target.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-common/log.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::local {

std::expected<std::optional<ValidatedCandidate>, PackageBuildError> validate(
    const mid::baseline::Baseline& baseline, const mid::PipelineConfig& config,
    const std::optional<std::vector<std::uint16_t>>& tile_mapping,
    const std::shared_ptr<low::expand::cache::ExpansionCache>& cache, exchange::reuse::ExchangeScheduleCache& recipes,
    const ValidatorContext& context, std::optional<std::uint64_t> cycles_to_beat, ExpansionHandOver* hand_over,
    std::stop_token stop) {
  // A candidate is asked to stop once a candidate before it has won, and
  // work run ahead once the search no longer needs it; the exchange
  // lowerings then give up inside their placement loops instead of at their
  // end.
  const auto stopped = [&] {
    if (!stop.stop_requested()) return false;
    ZUR_LOG(Debug, kSearchTarget, "stopped candidate whose step was decided");
    return true;
  };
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
  if (stopped()) return std::nullopt;
  std::optional<kernel::build::KernelBuildPlan> kernel_plan;
  if (cycles_to_beat) {
    // Scheduling a device-scale phase can take far longer than the rest of
    // the back end; a candidate that cannot win is not worth it.
    const auto bound = build_phase("bound_candidate_cycles", [&]() -> std::expected<std::uint64_t, PackageBuildError> {
      return cycles_lower_bound(screened->program);
    });
    if (*bound >= *cycles_to_beat) {
      ZUR_LOG(Info, kSearchTarget, "stopped candidate at its cycles lower bound",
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
    if (stopped()) return std::nullopt;
  }
  // The kernels are planned and compiled beside placement and exchange
  // lowering; their phase events follow lower_candidate_exchanges' as when
  // they ran after it (beside_kernel_build.hpp), each with the time its own
  // work took, which overlapped the two phases before it.
  // Lent to the kernel build and only read until that build is taken.
  low::LentProgram lent(screened->program);
  const low::LowProgram& program = *lent.shared();
  BesideKernelBuild kernels(lent.shared(), context, std::move(kernel_plan));
  auto placement = build_phase("place_candidate", [&]() -> std::expected<place::Placement, PackageBuildError> {
    const std::vector<memory::AddressRange> usable = {
        {zur_package::HOST_EXCHANGE_APERTURE.start, zur_package::HOST_EXCHANGE_APERTURE.end},
        {zur_package::HOST_DATA_RANGE.start, zur_package::HOST_DATA_RANGE.end}};
    auto placed = place::place_with_offset(program, usable, 0);
    if (!placed) return std::unexpected(PackageBuildError::placement(std::move(placed.error())));
    return std::move(*placed);
  });
  if (!placement) return std::unexpected(std::move(placement.error()));
  if (stopped()) return std::nullopt;
  if (hand_over != nullptr && hand_over->placed && expanded) hand_over->placed(*expanded, program, *placement);
  auto lowered = build_phase(
      "lower_candidate_exchanges", [&]() -> std::expected<std::vector<exchange::PhysicalExchangePhase>, PackageBuildError> {
        auto topology = zur_exchange::Topology::create(z600_tile_order(config.tile_count));
        if (!topology) return std::unexpected(PackageBuildError(std::move(topology.error())));
        auto exchanges =
            exchange::lower_exchanges_cached(program, *placement, *topology, false, recipes, stop);
        if (!exchanges) return std::unexpected(PackageBuildError(std::move(exchanges.error())));
        return std::move(exchanges->phases);
      });
  if (stopped()) return std::nullopt;
  if (!lowered) return std::unexpected(std::move(lowered.error()));

  // `recipes` already holds what the exchange lowering settled on.
  auto built_kernels = kernels.take();
  if (!built_kernels) return std::unexpected(std::move(built_kernels.error()));
  // The kernel build, taken, no longer holds the program.
  lent.give_back();
  validation::ScheduledPlan plan{.low = std::move(screened->program),
                                 .placement = std::move(*placement),
                                 .exchange_phases = std::move(*lowered),
                                 .schedule_recipes = recipes};
  auto built = build_package_from_objects(plan, context.pipeline, built_kernels->objects, built_kernels->plan,
                                          context.package.run_invocations, cycles_to_beat, stop);
  // The caller keeps the schedules the whole back end settled on, even after a failure.
  recipes = plan.schedule_recipes;
  if (stopped()) return std::nullopt;
  if (!built) return std::unexpected(std::move(built.error()));
  if (cycles_to_beat && built->first >= *cycles_to_beat) {
    ZUR_LOG(Info, kSearchTarget, "stopped candidate at its final cycles",
            zur_common::log::field("final_cycles", built->first), zur_common::log::field("cycles", *cycles_to_beat));
    return std::nullopt;
  }
  if (expanded) hand_over->expanded = std::move(expanded);
  return std::optional(
      ValidatedCandidate{.plan = std::move(plan), .cycles = built->first, .application = std::move(built->second)});
}

}  // namespace zur_codegen::package::local
