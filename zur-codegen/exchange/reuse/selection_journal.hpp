// What a schedule cache was asked while one validation ran: every lookup's
// phase, the recipe it found and the shape it needed. From it, a validation
// run from one map of recipes tells whether it would have chosen the same
// from another, and what that other map would hold after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zur-codegen/exchange/reuse/schedule_recipe.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::exchange::reuse {

using RecipeMap = std::map<low::graph::ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>>;

struct RecipeLookup {
  low::graph::ExchangePhaseId phase;
  // Null when the phase had none.
  std::shared_ptr<const ScheduleRecipe> found;
  std::uint64_t fingerprint = 0;
  std::size_t transfers = 0;
  // Whether the phase took `found`'s replay; otherwise it was optimised afresh.
  bool replayed = false;
};

// Whether the cache tries to replay `recipe` on a phase of this shape.
bool replay_fits(const ScheduleRecipe* recipe, std::uint64_t fingerprint, std::size_t transfers);

class SelectionJournal {
 public:
  void record(RecipeLookup lookup);
  std::vector<RecipeLookup> lookups() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecipeLookup> lookups_;
};

// Whether a validation that started from `start` and made the lookups in
// `journal` makes the same choices when started from `other`: every lookup
// that found `start`'s recipe finds the same in `other`, or neither recipe
// fits the shape, so that the phase is scheduled afresh either way. Lookups
// of recipes the validation made itself agree by themselves.
bool lookups_agree(const SelectionJournal& journal, const RecipeMap& start, const RecipeMap& other);

// The recipes such a validation, ended with `finished` after starting from
// `start`, leaves when it starts from `other` instead: those it made
// itself, and `other`'s everywhere else.
RecipeMap rebase_recipes(const RecipeMap& finished, const RecipeMap& start, const RecipeMap& other);

}  // namespace zur_codegen::exchange::reuse
