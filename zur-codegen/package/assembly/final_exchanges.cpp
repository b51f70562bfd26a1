#include "zur-codegen/package/assembly/final_exchanges.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/program/scheduled_program_cycles.hpp"
#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-common/log.hpp"
#include "zur-common/speculative.hpp"

namespace zur_codegen::package::assembly {

namespace {

// What the offset scoring reads, its own: the final lowering goes on
// meanwhile, and the caller's values are only lent to it.
struct OffsetScoringInputs {
  std::shared_ptr<const low::LowProgram> program;
  place::Placement placement;
  std::vector<memory::AddressRange> available;
  zur_exchange::Topology topology;
  // As they were before the final lowering.
  exchange::reuse::ExchangeScheduleCache recipes;
};

// The offset placement to try instead, and its exchanges lowered ahead once
// scored.
struct OffsetScoring {
  std::expected<std::optional<placement::OffsetPlacement>, PackageBuildError> best;
  std::optional<placement::OffsetLoweringAhead> ahead;
};

// Scores the offsets beside the caller, then lowers the best one's
// exchanges ahead, giving up that lowering once `stop` is requested or the
// scoring is dropped.
zur_common::Speculative<OffsetScoring> score_offsets_ahead(OffsetScoringInputs inputs, std::stop_token stop) {
  return zur_common::Speculative<OffsetScoring>(
      [inputs = std::move(inputs), stop = std::move(stop)](std::stop_token dropped) mutable {
        OffsetScoring scored{
            .best = placement::best_offset_placement(*inputs.program, inputs.available, inputs.placement),
            .ahead = std::nullopt};
        if (!scored.best || !*scored.best) return scored;
        std::stop_source either;
        const std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
        const std::stop_callback on_drop(dropped, [&either] { either.request_stop(); });
        scored.ahead.emplace(placement::lower_offset_placement_ahead(*inputs.program, inputs.topology, **scored.best,
                                                                     inputs.recipes, either.get_token()));
        return scored;
      },
      zur_common::BesideTask::Priority::Low);
}

}  // namespace

std::expected<place::Placement, PackageBuildError> place_final_storage(const low::LowProgram& program,
                                                                       std::span<const memory::AddressRange> available) {
  return build_phase("place_storage", [&]() -> std::expected<place::Placement, PackageBuildError> {
    auto placed = place::place_with_offset(program, available, 0);
    if (!placed) return std::unexpected(PackageBuildError::placement(std::move(placed.error())));
    return std::move(*placed);
  });
}

std::expected<exchange::LoweredExchanges, PackageBuildError> lower_final_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology,
    bool diagnostics, exchange::reuse::ExchangeScheduleCache& recipes, std::stop_token stop) {
  return build_phase("lower_exchanges", [&]() -> std::expected<exchange::LoweredExchanges, PackageBuildError> {
    auto lowered = exchange::lower_exchanges_cached(program, placement, topology, diagnostics, recipes, stop);
    if (!lowered) return std::unexpected(PackageBuildError(std::move(lowered.error())));
    return std::move(*lowered);
  });
}

std::expected<FinalExchanges, PackageBuildError> lower_final_exchanges_scoring_offsets(
    std::shared_ptr<const low::LowProgram> shared_program, const place::Placement& placement,
    std::span<const memory::AddressRange> available,
    const zur_exchange::Topology& topology, bool diagnostics, exchange::reuse::ExchangeScheduleCache& recipes,
    std::stop_token stop) {
  // Scoring re-places the storage at every offset, seconds at device scale,
  // and reads nothing the lowering makes. Its low priority gives the pool's
  // workers to the lowering's phases first, whose longest one the whole call
  // waits for, and to the scoring whenever they leave workers idle. The
  // offset placement's own lowering follows on the same terms: it looks up
  // the recipes as they are now, and the improvement keeps each of its
  // phases that the recipes this lowering leaves would have lowered the same
  // (most of them: a recipe this lowering replays stays as it was).
  const low::LowProgram& program = *shared_program;
  zur_common::Speculative<OffsetScoring> scoring = score_offsets_ahead(
      OffsetScoringInputs{.program = std::move(shared_program),
                          .placement = placement,
                          .available = {available.begin(), available.end()},
                          .topology = topology,
                          .recipes = recipes},
      stop);
  auto lowered = lower_final_exchanges(program, placement, topology, diagnostics, recipes, std::move(stop));
  if (!lowered) {
    // Its result can no longer count; what it threw still reaches the caller.
    scoring.drop();
    return std::unexpected(std::move(lowered.error()));
  }
  std::optional<OffsetScoring> scored = scoring.take();
  if (!scored->best) return std::unexpected(std::move(scored->best.error()));
  return FinalExchanges{std::move(*lowered), std::move(*scored->best), std::move(scored->ahead)};
}

std::expected<placement::PlacedExchanges, PackageBuildError> optimize_final_exchange_placement(
    const low::LowProgram& program, const zur_exchange::Topology& topology, place::Placement placement,
    FinalExchanges final, std::uint32_t row_capacity, const exchange::reuse::ExchangeScheduleCache& recipes,
    std::stop_token stop) {
  return build_phase("optimize_exchange_placement", [&]() -> std::expected<placement::PlacedExchanges, PackageBuildError> {
    return placement::adopt_faster_placement(program, topology, {std::move(placement), std::move(final.lowered)},
                                             std::move(final.best), std::move(final.ahead), row_capacity, recipes,
                                             std::move(stop));
  });
}

std::expected<estimate::program::ProgramCycles, PackageBuildError> cost_final_program(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases) {
  const auto cycles = estimate::program::scheduled_program_cycles(
      *program.graph, phases, [](const exchange::PhysicalExchangePhase& phase) {
        return estimate::program::LoweredPhaseLength{phase.phase, phase.horizon};
      });
  if (!cycles) return std::unexpected(PackageBuildError(cycles.error()));
  ZUR_LOG(Info, "zur_codegen::package::assembly", "costed final placed program",
          zur_common::log::field("final_cycles", cycles->first),
          zur_common::log::field("final_exchange", cycles->second));
  return *cycles;
}

}  // namespace zur_codegen::package::assembly
