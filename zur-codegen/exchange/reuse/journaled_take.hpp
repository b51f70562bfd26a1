// Work run ahead from a copy of one map of schedule recipes, taken later as
// if it had started from the map held by then. The copy journals every
// lookup the work makes; its outcome is taken only when the map held by
// then leads every one of those lookups to the same schedule, and the
// recipes the outcome carries are then rebased onto that map. What is taken
// is thus exactly what the work would have given started later; anything
// else is left to be worked out again.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/reuse/selection_journal.hpp"

namespace zur_codegen::exchange::reuse {

// Where work run ahead started: the map of recipes it started from, and the
// journal of its lookups (null while nothing was started).
struct JournaledStart {
  RecipeMap start;
  std::shared_ptr<SelectionJournal> journal;
};

// The recipes such work starts from: a copy of `recipes` (its map, without
// any journal it keeps) that journals into a new journal; `from` records
// the map and that journal.
ExchangeScheduleCache journaled_copy(const ExchangeScheduleCache& recipes, JournaledStart& from);

// Whether work started from `from` finds in `now` the schedules it found:
// `lookups_agree` over its journal.
bool agrees(const JournaledStart& from, const RecipeMap& now);

// The recipes that work started from `from`, which ended with `finished`,
// leaves when started from `now` instead (`rebase_recipes`); a cache with
// `finished`'s stream words and no journal.
ExchangeScheduleCache rebased(const JournaledStart& from, const ExchangeScheduleCache& finished,
                              const RecipeMap& now);

// `outcome`, what work started from `from` gave, as the same work started
// from `now` gives it: none when there is no outcome or when `now` would
// lead one of its lookups elsewhere; otherwise the outcome with every
// recipe cache it carries rebased onto `now`. `each_recipes(outcome,
// rebase)` calls `rebase(cache)` on each of those caches (an
// `ExchangeScheduleCache&`), whatever the outcome's type.
template <class T, class EachRecipes>
std::optional<T> take_journaled(std::optional<T> outcome, const JournaledStart& from, const RecipeMap& now,
                                EachRecipes&& each_recipes) {
  if (!outcome || !agrees(from, now)) return std::nullopt;
  std::forward<EachRecipes>(each_recipes)(*outcome, [&](ExchangeScheduleCache& recipes) {
    recipes = rebased(from, recipes, now);
  });
  return outcome;
}

}  // namespace zur_codegen::exchange::reuse
