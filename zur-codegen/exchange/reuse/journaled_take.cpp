/*
 * Starts work on a journaling copy of a recipe map and later fits its outcome to the map held by
 * then. `journaled_copy` fills the `JournaledStart` that the other two read, so it comes first;
 * `rebased` does not test agreement itself, so `agrees` must be asked before it.
 */
#include "zur-codegen/exchange/reuse/journaled_take.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::exchange::reuse {

ExchangeScheduleCache journaled_copy(const ExchangeScheduleCache& recipes, JournaledStart& from) {
  from.start = recipes.recipes();
  from.journal = std::make_shared<SelectionJournal>();
  // Built from the recorded map instead of a second read of `recipes`, so the two cannot differ.
  ExchangeScheduleCache copy(recipes.stream_words(), from.start);
  copy.keep_journal(from.journal);
  return copy;
}

bool agrees(const JournaledStart& from, const RecipeMap& now) {
  ZUR_ASSERT(from.journal != nullptr, "only work that was started has an outcome to take");
  return lookups_agree(*from.journal, from.start, now);
}

ExchangeScheduleCache rebased(const JournaledStart& from, const ExchangeScheduleCache& finished,
                              const RecipeMap& now) {
  return ExchangeScheduleCache(finished.stream_words(), rebase_recipes(finished.recipes(), from.start, now));
}

}  // namespace zur_codegen::exchange::reuse
