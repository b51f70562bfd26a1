// Work run ahead from a journaled copy of the schedule recipes is taken as
// the same work started from the recipes held later only when every lookup
// it made finds the same there; what it carries is then rebased onto them,
// so that it ends with the recipes the later work would leave.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/reuse/journaled_take.hpp"

namespace exchange_journaled_take_test {

namespace {

using zur_codegen::exchange::reuse::ExchangeScheduleCache;
using zur_codegen::exchange::reuse::JournaledStart;
using zur_codegen::exchange::reuse::journaled_copy;
using zur_codegen::exchange::reuse::RecipeMap;
using zur_codegen::exchange::reuse::ScheduleRecipe;
using zur_codegen::exchange::reuse::take_journaled;
using PhaseId = zur_codegen::low::graph::ExchangePhaseId;

std::shared_ptr<const ScheduleRecipe> recipe(std::uint64_t fingerprint) {
  return std::make_shared<const ScheduleRecipe>(ScheduleRecipe{{}, {}, {}, fingerprint});
}

// What work run ahead gives: a value and the two recipe caches it carries.
struct Outcome {
  int value = 0;
  ExchangeScheduleCache recipes;
  ExchangeScheduleCache plan_recipes;
};

void each_recipes(Outcome& outcome, const auto& rebase) {
  rebase(outcome.recipes);
  rebase(outcome.plan_recipes);
}

TEST(JournaledTake, TakesWhatEveryLookupWouldFindAgainRebasedOntoTheRecipesHeldThen) {
  const PhaseId looked_up{1};
  const PhaseId made{2};
  const PhaseId elsewhere{3};
  const auto held = recipe(1);
  const auto made_ahead = recipe(2);
  const auto fitting_other = recipe(1);
  const auto unfitting = recipe(9);
  const auto from_elsewhere = recipe(3);

  struct Case {
    std::string name;
    // The fingerprint the lookup of `looked_up` needed.
    std::uint64_t needed;
    RecipeMap now;
    // The recipes the taken outcome holds; none when it is not taken.
    std::optional<RecipeMap> taken;
  };
  const std::vector<Case> cases = {
      {"the same recipe, and another phase's made meanwhile", 1,
       {{looked_up, held}, {elsewhere, from_elsewhere}},
       RecipeMap{{looked_up, held}, {made, made_ahead}, {elsewhere, from_elsewhere}}},
      {"another recipe that replays there", 1, {{looked_up, fitting_other}}, std::nullopt},
      {"no recipe where one replayed", 1, {}, std::nullopt},
      {"neither recipe replays: optimised afresh either way", 5, {{looked_up, unfitting}},
       RecipeMap{{looked_up, unfitting}, {made, made_ahead}}},
  };
  for (const Case& c : cases) {
    ExchangeScheduleCache before(64, {{looked_up, held}});
    JournaledStart from;
    ExchangeScheduleCache ahead = journaled_copy(before, from);
    ASSERT_NE(ahead.journal(), nullptr) << c.name;
    EXPECT_EQ(ahead.recipes(), before.recipes()) << c.name;
    // The work looks one phase up and schedules another afresh.
    ahead.journal()->record({.phase = looked_up, .found = ahead.recipe(looked_up), .fingerprint = c.needed,
                             .transfers = 0});
    ahead.insert(made, made_ahead);
    Outcome done{.value = 7, .recipes = ahead, .plan_recipes = ahead};

    const std::optional<Outcome> taken = take_journaled(std::optional(std::move(done)), from, c.now,
                                                        [](Outcome& o, const auto& rebase) { each_recipes(o, rebase); });
    ASSERT_EQ(taken.has_value(), c.taken.has_value()) << c.name;
    if (!taken) continue;
    EXPECT_EQ(taken->value, 7) << c.name;
    EXPECT_EQ(taken->recipes.recipes(), *c.taken) << c.name;
    EXPECT_EQ(taken->plan_recipes.recipes(), *c.taken) << c.name;
    EXPECT_EQ(taken->recipes.stream_words(), 64u) << c.name;
    // The rebased recipes journal nothing further into the work's journal.
    EXPECT_EQ(taken->recipes.journal(), nullptr) << c.name;
  }
}

TEST(JournaledTake, NothingIsTakenWithoutAnOutcome) {
  JournaledStart from;
  ExchangeScheduleCache ahead = journaled_copy(ExchangeScheduleCache(), from);
  const auto taken = take_journaled(std::optional<Outcome>(), from, RecipeMap{},
                                    [](Outcome& o, const auto& rebase) { each_recipes(o, rebase); });
  EXPECT_FALSE(taken.has_value());
}

}  // namespace

}  // namespace exchange_journaled_take_test
