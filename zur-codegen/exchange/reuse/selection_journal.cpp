#include "zur-codegen/exchange/reuse/selection_journal.hpp"

#include <utility>

namespace zur_codegen::exchange::reuse {

namespace {

const ScheduleRecipe* recipe_of(const RecipeMap& recipes, low::graph::ExchangePhaseId phase) {
  const auto at = recipes.find(phase);
  return at == recipes.end() ? nullptr : at->second.get();
}

}  // namespace

bool replay_fits(const ScheduleRecipe* recipe, std::uint64_t fingerprint, std::size_t transfers) {
  return recipe != nullptr && recipe->fingerprint == fingerprint && recipe->widths.size() == transfers;
}

void SelectionJournal::record(RecipeLookup lookup) {
  const std::lock_guard lock(mutex_);
  lookups_.push_back(std::move(lookup));
}

std::vector<RecipeLookup> SelectionJournal::lookups() const {
  const std::lock_guard lock(mutex_);
  return lookups_;
}

bool lookups_agree(const SelectionJournal& journal, const RecipeMap& start, const RecipeMap& other) {
  for (const RecipeLookup& lookup : journal.lookups()) {
    const ScheduleRecipe* started = recipe_of(start, lookup.phase);
    if (lookup.found.get() != started) {
      // A recipe the validation made itself: the same from either start.
      if (lookup.found != nullptr) continue;
      // A recipe of `start` that was out of reach: nothing to compare with.
      return false;
    }
    const ScheduleRecipe* instead = recipe_of(other, lookup.phase);
    if (instead == started) continue;
    if (replay_fits(started, lookup.fingerprint, lookup.transfers) ||
        replay_fits(instead, lookup.fingerprint, lookup.transfers)) {
      return false;
    }
  }
  return true;
}

RecipeMap rebase_recipes(const RecipeMap& finished, const RecipeMap& start, const RecipeMap& other) {
  RecipeMap rebased;
  for (const auto& [phase, recipe] : finished) {
    if (recipe.get() != recipe_of(start, phase)) rebased.emplace(phase, recipe);
  }
  for (const auto& [phase, recipe] : other) {
    // Kept or never looked up: what `other` holds there. A recipe the
    // validation made replaces it.
    if (recipe_of(finished, phase) == recipe_of(start, phase)) rebased.emplace(phase, recipe);
  }
  return rebased;
}

}  // namespace zur_codegen::exchange::reuse
