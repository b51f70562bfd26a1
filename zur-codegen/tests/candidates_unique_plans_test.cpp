/*
 * Compares UniquePlans with a plain linear scan that serves as the reference. Both start from the
 * same listed plans and are offered the same sequence; after each offer their accept or reject
 * answers must agree, and at the end their lists must be equal, order included.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "zur-codegen/mid/candidates/unique_plans.hpp"
#include "zur-codegen/mid/catalogue.hpp"

namespace candidates_unique_plans_test {

namespace {

using namespace zur_codegen;
using mid::op::OperatorPlan;

// Distinct plans: the concrete entries of the 64-tile catalogue, each once.
std::vector<OperatorPlan> distinct_plans() {
  std::vector<OperatorPlan> plans;
  for (const auto& candidate : mid::catalogue::operator_candidates_for_tile_count(64)) {
    const auto* concrete = std::get_if<mid::catalogue::ConcreteOperatorCandidate>(&candidate.value);
    // Repeats in the catalogue are dropped so that different indices in the cases below mean
    // different plans.
    if (concrete && std::ranges::find(plans, concrete->plan) == plans.end()) plans.push_back(concrete->plan);
  }
  return plans;
}

// A scan of the whole list: the twin UniquePlans must agree with.
void append_if_new(std::vector<OperatorPlan>& list, const OperatorPlan& plan) {
  if (std::ranges::find(list, plan) == list.end()) list.push_back(plan);
}

TEST(UniquePlans, KeepsTheFirstOfEqualPlansAsAScanDoes) {
  const std::vector<OperatorPlan> p = distinct_plans();
  // The cases use indices up to 5, so fewer than six plans would read past the end.
  ASSERT_GE(p.size(), 6u);
  struct Case {
    const char* name;
    std::vector<std::size_t> listed;    // already in the list
    std::vector<std::size_t> appended;  // offered in order
  };
  // Listing {2, 4} and offering 0, 2, 1, 4, 0, 5 accepts 0, 1 and 5 and ends with {2, 4, 0, 1, 5}.
  // Repeats that were listed beforehand are left alone: {1, 1} offered 1, 3, 3 becomes {1, 1, 3}.
  const std::vector<Case> cases = {
      {"empty list", {}, {0, 1, 0, 2, 1, 3}},
      {"repeats of listed plans", {2, 4}, {0, 2, 1, 4, 0, 5}},
      {"a listed repeat stays", {1, 1}, {1, 3, 3}},
      {"nothing offered", {0, 1}, {}},
      {"every plan once, then again", {}, {0, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<OperatorPlan> expected;
    std::vector<OperatorPlan> list;
    for (const std::size_t i : c.listed) {
      expected.push_back(p[i]);
      list.push_back(p[i]);
    }
    std::vector<bool> appended;
    {
      // Accepted plans end up in list itself, which is compared only after this object is gone.
      mid::candidates::UniquePlans unique(list);
      for (const std::size_t i : c.appended) {
        // The scan returns nothing, so growth of its list shows whether it accepted the plan.
        const std::size_t before = expected.size();
        append_if_new(expected, p[i]);
        appended.push_back(unique.append(p[i]));
        EXPECT_EQ(appended.back(), expected.size() > before) << c.name << " plan " << i;
      }
    }
    EXPECT_TRUE(list == expected) << c.name;
  }
}

}  // namespace

}  // namespace candidates_unique_plans_test
