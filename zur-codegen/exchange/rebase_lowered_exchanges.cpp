/*
 * Compares, phase by phase and in parallel, the recipe lookup made for the lowering ahead with the
 * recipe the new cache holds, and lowers again what cannot be kept. Each worker yields a new
 * lowering, an error, or an empty result that means the phase stands as it is. No worker touches
 * `ahead`: a serial pass merges the new lowerings into it once the whole map has succeeded. A
 * replay tried to settle the question is carried on into the finished phase, so that work is not
 * done twice.
 */
#include "zur-codegen/exchange/rebase_lowered_exchanges.hpp"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "zur-codegen/exchange/lower_physical_phase.hpp"
#include "zur-codegen/exchange/placement_progress.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/reuse/replay_recipe.hpp"
#include "zur-codegen/exchange/reuse/schedule_fingerprint.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::exchange {

namespace {

using RecipePtr = std::shared_ptr<const reuse::ScheduleRecipe>;

// Null stands for a phase without a recipe. The pointer is returned by value, so the caller shares
// ownership of the recipe.
RecipePtr recipe_of(const reuse::RecipeMap& recipes, low::graph::ExchangePhaseId phase) {
  const auto at = recipes.find(phase);
  return at == recipes.end() ? nullptr : at->second;
}

// The replay of `recipe` the cache's selection would take on the phase, if any.
std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> taken_replay_of(
    const PhaseLoweringInputs& inputs, const low::graph::ExchangePhase& phase, const RecipePtr& recipe) {
  // Without a recipe there is nothing to replay, and the cost of preparing the phase is avoided.
  if (!recipe) return std::nullopt;
  const zur_common::log::EnteredSpan entered(inputs.span);
  if (inputs.stop.stop_requested()) return std::unexpected(ExchangeLoweringError::stopped());
  const PlacementProgress progress(phase.id.index, inputs.stop);
  const std::uint16_t tile_count = inputs.program.graph->tile_count;
  auto pending = prepare_phase(inputs.program, inputs.placement, phase, inputs.repeat_inputs);
  if (!pending) return std::unexpected(std::move(pending).error());
  // The fingerprint is computed from the phase as just prepared, not read from the journal.
  auto taken = reuse::taken_replay(recipe.get(), reuse::schedule_fingerprint(tile_count, *pending), inputs.topology,
                                   *pending, tile_count, phase.id.index);
  // An empty answer after a stop request may only mean that the attempt was cut short, so it is
  // not passed on as a recipe that fails to replay.
  if (!taken && inputs.stop.stop_requested()) return std::unexpected(ExchangeLoweringError::stopped());
  return taken;
}

}  // namespace

std::expected<RebasedExchanges, ExchangeLoweringError> rebase_lowered_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology,
    LoweredExchanges ahead, const reuse::SelectionJournal& journal, const reuse::ExchangeScheduleCache& now,
    std::stop_token stop) {
  const low::graph::TileGraph& graph = *program.graph;
  const std::size_t count = graph.exchange_phases.size();
  // The merge at the end writes to both lists by phase index, so each must have an entry for every
  // phase.
  ZUR_ASSERT(ahead.phases.size() == count && ahead.snapshot.phases.size() == count,
             "a lowering ahead holds every phase of the program");
  const auto inputs = repeat_inputs(program.repeat_runs);
  if (!inputs) return std::unexpected(inputs.error());

  const reuse::RecipeMap recipes = now.recipes();
  const std::shared_ptr<reuse::SelectionJournal>& recorded = now.journal();
  std::map<low::graph::ExchangePhaseId, reuse::RecipeLookup> looked_up;
  // A phase with several lookups keeps the last one in journal order.
  for (reuse::RecipeLookup& lookup : journal.lookups()) looked_up.insert_or_assign(lookup.phase, std::move(lookup));
  // The span context is captured here, on the calling thread, so that work on pool threads can
  // enter it.
  const PhaseLoweringInputs shared{program,  placement, topology, *inputs, false, zur_common::log::SpanContext::current(),
                                   std::move(stop)};

  // Isolated like the exchange lowering's own map: a wait here takes only
  // these phases, never another validation's.
  auto again = zur_common::isolated([&] {
    return zur_common::parallel_map(
        count, [&](std::size_t index) -> std::expected<std::optional<LoweredPhase>, ExchangeLoweringError> {
          const low::graph::ExchangePhase& phase = graph.exchange_phases[index];
          const RecipePtr recipe = recipe_of(recipes, phase.id);
          if (const auto at = looked_up.find(phase.id); at != looked_up.end()) {
            const reuse::RecipeLookup& lookup = at->second;
            // The lookup a lowering from `now` makes of the phase, at the same placement.
            const auto record = [&](bool replayed) {
              if (recorded) recorded->record({phase.id, recipe, lookup.fingerprint, lookup.transfers, replayed});
            };
            // This compares pointers, not recipe contents. Two nulls are equal, so a phase that
            // had no recipe then and has none now is kept; an equal recipe held in another object
            // goes on to the checks below.
            if (lookup.found == recipe) {
              record(lookup.replayed);
              return std::nullopt;
            }
            // The old result owes nothing to a recipe here, so only a replay of the new one can
            // change it. If the old recipe did not replay and there is none now, the answer is
            // empty and the phase is kept. A phase that did replay a different recipe falls
            // through to a full lowering.
            if (!lookup.replayed) {
              auto taken = taken_replay_of(shared, phase, recipe);
              if (!taken) return std::unexpected(std::move(taken).error());
              record(taken->has_value());
              if (!*taken) return std::nullopt;
              // The selection from `now` takes this very replay: finished as it stands, not replayed again.
              auto lowered = finish_physical_phase(shared, phase, std::move(**taken), now.stream_words());
              if (!lowered) return std::unexpected(std::move(lowered).error());
              return std::optional<LoweredPhase>(std::move(*lowered));
            }
          }
          // Reached by a phase without a journal entry or one replayed from another recipe. The
          // cache is local to this phase and holds at most its own recipe, so parallel workers
          // share no recipe map and `now` stays unchanged.
          reuse::ExchangeScheduleCache cache(now.stream_words(),
                                             recipe ? reuse::RecipeMap{{phase.id, recipe}} : reuse::RecipeMap{});
          cache.keep_journal(recorded);
          auto lowered = lower_physical_phase(shared, phase, cache);
          if (!lowered) return std::unexpected(std::move(lowered).error());
          return std::optional<LoweredPhase>(std::move(*lowered));
        });
  });
  if (!again) return std::unexpected(std::move(again).error());

  RebasedExchanges rebased{std::move(ahead), {}};
  // Walking by index puts `lowered_again` in phase order, whatever order the workers finished in.
  // The phase and its snapshot problem are replaced together so that they keep describing the same
  // lowering.
  for (std::size_t index = 0; index < count; ++index) {
    std::optional<LoweredPhase>& lowered = (*again)[index];
    if (!lowered) continue;
    rebased.exchanges.phases[index] = std::move(lowered->phase);
    rebased.exchanges.snapshot.phases[index] = std::move(lowered->problem);
    rebased.lowered_again.push_back(graph.exchange_phases[index].id);
  }
  return rebased;
}

}  // namespace zur_codegen::exchange
