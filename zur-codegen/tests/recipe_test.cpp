/*
 * Checks Recipe equality from both sides: the order in which plans were inserted must not matter,
 * while a change in one field must. That is what lets a linear std::ranges::find over a list of
 * visited recipes tell a new recipe from a repeat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/recipe.hpp"
#include "zur-common/debug.hpp"

namespace {

using zur_codegen::graph::OperationId;
using zur_codegen::mid::baseline::Recipe;
namespace catalogue = zur_codegen::mid::catalogue;

// The std::get throws if the candidate at this index is not a ConcreteOperatorCandidate, so the
// test needs candidates 0 to 2 to be concrete, and plans 1 and 2 to be unequal.
zur_codegen::mid::op::OperatorPlan plan(std::size_t index) {
  return std::get<catalogue::ConcreteOperatorCandidate>(catalogue::operator_candidates_for_tile_count(1)[index].value)
      .plan;
}

TEST(Recipe, EqualityComparesEveryField) {
  const Recipe empty;
  EXPECT_EQ(zur_common::debug_string(empty),
            "Recipe { plans: {}, open_boundaries: {}, early_casts: {}, packing_rows: None, parallel_reductions: 0, "
            "disjoint_copy_sources: false }");
  // A present value of 0 must stay distinct from None.
  Recipe zero_rows;
  zero_rows.packing_rows = 0;
  EXPECT_NE(empty, zero_rows);

  Recipe forward;
  forward.plans.emplace(OperationId{1}, plan(0));
  forward.plans.emplace(OperationId{2}, plan(1));
  Recipe backward;
  backward.plans.emplace(OperationId{2}, plan(1));
  backward.plans.emplace(OperationId{1}, plan(0));
  EXPECT_EQ(forward, backward);

  std::vector<Recipe> visited = {empty, zero_rows, forward};
  // The variants below are copies of forward with one field altered, so a field left out of the
  // comparison would make find report its variant as visited.
  Recipe changed = forward;
  changed.plans.at(OperationId{2}) = plan(2);
  Recipe cast = forward;
  cast.early_casts.insert(OperationId{1});
  Recipe boundary = forward;
  boundary.open_boundaries.insert(OperationId{1});
  Recipe reductions = forward;
  reductions.parallel_reductions = 2;
  Recipe disjoint = forward;
  disjoint.disjoint_copy_sources = true;
  for (const Recipe& r : {changed, cast, boundary, reductions, disjoint}) {
    EXPECT_EQ(std::ranges::find(visited, r), visited.end()) << zur_common::debug_string(r);
  }
  EXPECT_NE(std::ranges::find(visited, backward), visited.end());
}

}  // namespace
