// Work the plan search runs ahead is taken through one check: the point of
// the search it was started from (the incumbent, what was visited, and for
// a build the cycles to beat and the tile mapping) must be the search's
// point when it is taken, and the schedule recipes it looked up must lead
// to the same schedules there; anything else is left to be worked out again.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/reuse/journaled_take.hpp"
#include "zur-codegen/package/local/candidate_runs.hpp"

namespace package_ahead_key_test {

namespace {

using zur_codegen::exchange::reuse::ExchangeScheduleCache;
using zur_codegen::exchange::reuse::journaled_copy;
using zur_codegen::exchange::reuse::RecipeMap;
using zur_codegen::exchange::reuse::ScheduleRecipe;
using zur_codegen::package::local::Ahead;
using zur_codegen::package::local::AheadKey;
using zur_codegen::package::local::key_holds;
using zur_codegen::package::local::NotTaken;
using zur_codegen::package::local::SearchPoint;
using zur_codegen::package::local::take_ahead;
using PhaseId = zur_codegen::low::graph::ExchangePhaseId;

const SearchPoint kStarted{.incumbent = 2, .visited = 5, .cycles = 1000, .mapping = std::nullopt};

SearchPoint changed(void (*change)(SearchPoint&)) {
  SearchPoint point = kStarted;
  change(point);
  return point;
}

TEST(AheadKey, HoldsOnlyWhileWhatTheWorkReadIsTheSame) {
  struct Case {
    std::string name;
    SearchPoint now;
    // Whether a lowering of candidates and a candidate's build hold.
    bool lowering;
    bool build;
  };
  const std::vector<Case> cases = {
      {"the same point", kStarted, true, true},
      {"another incumbent", changed([](SearchPoint& p) { ++p.incumbent; }), false, false},
      {"more visited", changed([](SearchPoint& p) { ++p.visited; }), false, false},
      {"other cycles to beat", changed([](SearchPoint& p) { p.cycles = 900; }), true, false},
      {"a tile mapping accepted", changed([](SearchPoint& p) { p.mapping = std::vector<std::uint16_t>{1, 0}; }),
       true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_holds(AheadKey{.from = kStarted, .measured = false}, c.now), c.lowering) << c.name;
    EXPECT_EQ(key_holds(AheadKey{.from = kStarted, .measured = true}, c.now), c.build) << c.name;
  }
}

std::shared_ptr<const ScheduleRecipe> recipe(std::uint64_t fingerprint) {
  return std::make_shared<const ScheduleRecipe>(ScheduleRecipe{{}, {}, {}, fingerprint});
}

// A build run ahead that looked one phase's recipe up and left the recipes
// it carries, taken at `now` with the recipes `held` then.
TEST(AheadKey, ABuildIsTakenWhenItsKeyHoldsAndItsLookupsAgreeItsRecipesRebased) {
  const PhaseId looked_up{1};
  const PhaseId made{2};
  const auto found = recipe(1);
  const auto made_ahead = recipe(2);
  const RecipeMap same = {{looked_up, found}};
  const RecipeMap other = {{looked_up, recipe(9)}};
  struct Case {
    std::string name;
    bool started;
    SearchPoint now;
    RecipeMap held;
    std::optional<NotTaken> refused;
  };
  const std::vector<Case> cases = {
      {"nothing started", false, kStarted, same, NotTaken::NothingStarted},
      {"taken", true, kStarted, same, std::nullopt},
      {"the search moved on", true, changed([](SearchPoint& p) { p.cycles = 900; }), same, NotTaken::SearchMoved},
      {"a schedule it looked up changed", true, kStarted, other, NotTaken::SchedulesChanged},
  };
  for (const Case& c : cases) {
    Ahead<ExchangeScheduleCache> ahead;
    if (c.started) {
      ahead.key = AheadKey{.from = kStarted, .measured = true};
      ExchangeScheduleCache journaled = journaled_copy(ExchangeScheduleCache(64, same), ahead.from);
      ahead.outcome = zur_common::Speculative<ExchangeScheduleCache>(
          [journaled = std::move(journaled), looked_up, made, made_ahead](std::stop_token) mutable {
            journaled.journal()->record(
                {.phase = looked_up, .found = journaled.recipe(looked_up), .fingerprint = 1, .transfers = 0});
            journaled.insert(made, made_ahead);
            return journaled;
          });
    }
    const auto taken = take_ahead(ahead, c.now, c.held, [](ExchangeScheduleCache& recipes, const auto& rebase) {
      rebase(recipes);
    });
    EXPECT_FALSE(ahead.outcome.started()) << c.name;
    if (c.refused) {
      ASSERT_FALSE(taken.has_value()) << c.name;
      EXPECT_EQ(taken.error(), *c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(taken.has_value()) << c.name;
    const RecipeMap expected = {{looked_up, found}, {made, made_ahead}};
    EXPECT_EQ(taken->recipes(), expected) << c.name;
    EXPECT_EQ(taken->journal(), nullptr) << c.name;
  }
}

}  // namespace

}  // namespace package_ahead_key_test
