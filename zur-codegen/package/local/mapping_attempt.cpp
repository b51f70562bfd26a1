/*
 * Runs the validation of a tile-mapping attempt as a background task and later decides whether its
 * outcome may be used. The start copies the schedule recipes into a journaled cache, which the
 * task alone changes and hands back with its result. Taking the outcome checks it against the
 * search's present point and recipes, and rebases it onto them.
 */
#include "zur-codegen/package/local/mapping_attempt.hpp"

#include <stop_token>
#include <utility>

#include "zur-codegen/package/local/expansion_hand_over.hpp"
#include "zur-codegen/package/local/search_log_target.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::local {

MappingAhead validate_mapping_ahead(std::shared_ptr<const SearchInputs> inputs, mid::baseline::Baseline incumbent,
                                    std::vector<std::uint16_t> mapping,
                                    const exchange::reuse::ExchangeScheduleCache& recipes, ExpandedProgram expanded,
                                    const SearchPoint& from) {
  MappingAhead ahead;
  ahead.key = AheadKey{.from = from, .measured = false};
  // Copied before the task starts, so the caller's own validation can go on changing its cache
  // while the attempt runs.
  exchange::reuse::ExchangeScheduleCache journaled = exchange::reuse::journaled_copy(recipes, ahead.from);
  ahead.outcome = zur_common::Speculative<MappingOutcome>(
      [inputs = std::move(inputs), incumbent = std::move(incumbent), mapping = std::optional(std::move(mapping)),
       journaled = std::move(journaled), expanded = std::move(expanded)](std::stop_token stop) mutable {
        ExpansionHandOver hand_over{.expanded = std::move(expanded), .placed = {}};
        // The empty optional means no cycles to beat, and the hand-over supplies the expansion
        // already made, with no callback to start further work.
        auto validated = inputs->back_end->validate(incumbent, inputs->working, mapping, inputs->expansion_cache,
                                                    journaled, std::nullopt, &hand_over, std::move(stop));
        // The recipes go back even when validation failed, and are moved only after validate has
        // finished with them.
        return MappingOutcome{std::move(validated), std::move(journaled)};
      },
      // The search waits for the attempt as it waits for the incumbent: both
      // share the cores, so that neither finishes late on the other's leftovers.
      zur_common::BesideTask::Priority::Normal);
  return ahead;
}

std::optional<MappingOutcome> take_mapping_outcome(MappingAhead& ahead, const SearchPoint& now,
                                                   const exchange::reuse::RecipeMap& recipes) {
  // Two sets of recipes need rebasing: the outcome's cache and the plan's own, which exists only
  // when validation succeeded and gave a candidate.
  auto taken = take_ahead(ahead, now, recipes, [](MappingOutcome& outcome, const auto& rebase) {
    rebase(outcome.recipes);
    if (outcome.validated && *outcome.validated) rebase((*outcome.validated)->plan.schedule_recipes);
  });
  if (taken) return std::move(*taken);
  // Only changed schedules are logged; for other reasons the caller just gets none and validates
  // the attempt itself.
  if (taken.error() == NotTaken::SchedulesChanged) {
    ZUR_LOG(Debug, kSearchTarget, "validating the tile-mapping attempt again",
            zur_common::log::field("reason", "the incumbent's assembly changed schedules it looked up"));
  }
  return std::nullopt;
}

}  // namespace zur_codegen::package::local
