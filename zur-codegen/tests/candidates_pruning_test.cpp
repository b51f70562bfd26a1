/*
 * Checks which operator plans survive pruning, and in which order, when the test dictates their
 * cost figures. Each plan carries a tag in its left operand's alignment; the scripted model reads
 * the tag back to look up the figures, and tags() turns the survivors into numbers to compare.
 * Plans with equal operand orders compete on figures, so tests vary the weight order when plans
 * should survive side by side. Editing by_tag between two retain calls reprices a plan.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "candidates_test_support.hpp"
#include "zur-codegen/mid/candidates/candidate_pruning.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-common/parallel.hpp"

namespace candidates_pruning_test {

namespace {

using namespace candidates_test;
using mid::candidates::demand::OutputDemand;
using mid::layout::AmpOrder;
using mid::lowering::PlanMetrics;
using mid::op::OperatorPlan;

// A GEMM plan told apart by its left operand's alignment (a field pruning
// does not look at), optionally with another weight order or output order.
OperatorPlan tagged(std::uint32_t tag, ElementOrder weights = matrix(), ElementOrder output = amp(AmpOrder::Left)) {
  OperatorPlan plan =
      mid::catalogue::amp_grid_gemm_operator_candidate(f16(), 64, 16, 64, 4, 2, 2, false, 1, false).plan;
  // Input 0 carries the tag and input 1 the weight order, so plans with the same tag share one set
  // of figures whatever their orders.
  plan.requirements.inputs[0].alignment = tag;
  plan.requirements.inputs[1].format.layout.order = weights;
  plan.requirements.output.format.layout.order = output;
  return plan;
}

const std::vector<TensorType> kInputs{TensorType{{1, 64, 64}, TensorFormat{f16(), Layout::amp_left(64, 4)}},
                                      TensorType{{1, 64, 64}, TensorFormat{f16(), Layout::amp_left(64, 4)}}};
const graph::TensorShape kOutput{1, 64, 64};

PlanMetrics figures(std::uint64_t cycles, std::uint64_t largest = 1000, std::uint64_t rows = 0,
                    std::uint64_t total = 0) {
  // The struct takes its values in another order than the parameters: total is fourth, exchange
  // rows fifth, the largest allocation last. figures(10, 1000, 5) gives {10, 0, 0, 0, 5, 1000}.
  return PlanMetrics{cycles, 0, 0, total, rows, largest};
}

// Figures per tag; an absent tag has no implementation.
struct Scripted {
  std::map<std::uint32_t, PlanMetrics> by_tag;
  ScriptedModel model;
  explicit Scripted(std::map<std::uint32_t, PlanMetrics> figures) : by_tag(std::move(figures)) {
    // The lambda holds this, so the object must stay where it was built. It looks up the tag at
    // call time and only reads the map, which lets parallel pricing share it as long as by_tag is
    // not edited meanwhile.
    model.figures = [this](const OperatorPlan& plan) -> std::optional<PlanMetrics> {
      const auto it = by_tag.find(plan.requirements.inputs[0].alignment);
      if (it == by_tag.end()) return std::nullopt;
      return it->second;
    };
  }
};

std::vector<std::uint32_t> tags(const std::vector<OperatorPlan>& plans) {
  std::vector<std::uint32_t> out;
  for (const auto& p : plans) out.push_back(p.requirements.inputs[0].alignment);
  return out;
}

std::vector<OperatorPlan> retain(const std::vector<OperatorPlan>& plans, const ScriptedModel& model, std::size_t limit,
                                 bool capacity = false, std::vector<OutputDemand> demands = {}) {
  return mid::candidates::retain_operator_candidates_for_demands(plans, kInputs, kOutput, model, limit, demands,
                                                                 capacity);
}

// Three plans already fit a limit of 3, so they return in the given order 3, 1, 2 without a call
// to the model.
TEST(CandidatePruning, ShortListsComeBackUnpriced) {
  Scripted s({});
  const std::vector<OperatorPlan> plans{tagged(3), tagged(1), tagged(2)};
  EXPECT_EQ(retain(plans, s.model, 3), plans);
  EXPECT_EQ(retain(plans, s.model, 64), plans);
  EXPECT_EQ(s.model.calls.load(), 0u);
}

TEST(CandidatePruning, LimitOneTakesTheBestAndItsTwin) {
  // 2 and 3 are plan 1 with other weight orders, equally fast: twins of it.
  Scripted s({{1, figures(10, 1000, 5)}, {2, figures(10, 1000, 5)}, {3, figures(10, 1000, 5)}, {4, figures(50)}});
  const std::vector<OperatorPlan> plans{tagged(4), tagged(1), tagged(2, transposed_matrix()),
                                        tagged(3, amp(AmpOrder::TransposedLeft))};
  // The twin comes on top of the limit, and only one is added: 3 ties as well yet stays out. Plan
  // 4 has no exchange rows, so 1 with its 5 does not dominate it; it loses on cycles, 50 against
  // 10.
  EXPECT_EQ(tags(retain(plans, s.model, 1)), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(s.model.calls.load(), 4u);
  // A twin must match in cycles.
  s.by_tag[2] = figures(11, 1000, 5);
  EXPECT_EQ(tags(retain(plans, s.model, 1)), (std::vector<std::uint32_t>{1, 3}));
}

TEST(CandidatePruning, DominatedPlansNeverReturn) {
  // Four plans exceed the limit of 3, so pruning runs; the place left free is not filled with a
  // dominated plan.
  Scripted s({{1, figures(10)}, {2, figures(20)}, {3, figures(30, 1000, 0, 5)}, {4, figures(5, 1000, 1)}});
  const std::vector<OperatorPlan> plans{tagged(2), tagged(1), tagged(3), tagged(4)};
  // 1 dominates 2 and 3; 4 is faster but has more exchange rows.
  EXPECT_EQ(tags(retain(plans, s.model, 3)), (std::vector<std::uint32_t>{4, 1}));

  // Plans are weighed only against plans of their own operand formats, with
  // the formats interleaved in the list: 1 drops 2, and 6 drops 5 (other
  // weight order), though 1 beats 5 and 6 as well.
  Scripted mixed({{1, figures(10)}, {2, figures(20)}, {5, figures(20)}, {6, figures(15)}});
  const std::vector<OperatorPlan> interleaved{tagged(2), tagged(5, transposed_matrix()), tagged(1),
                                              tagged(6, transposed_matrix())};
  EXPECT_EQ(tags(retain(interleaved, mixed.model, 3)), (std::vector<std::uint32_t>{1, 6}));
}

TEST(CandidatePruning, PlansOverTheAllocationLimitOnlyWhenNoneFits) {
  Scripted s({{1, figures(10, 500000)}, {2, figures(20, 424880)}, {3, figures(5, 424881, 1)}, {4, figures(30, 100)}});
  const std::vector<OperatorPlan> plans{tagged(1), tagged(2, transposed_matrix()), tagged(3, amp(AmpOrder::TransposedLeft)),
                                        tagged(4, matrix(32, 16))};
  // The limit is inclusive: 2 fits at exactly 424880, while 3 is one over and drops out although
  // it is the fastest.
  EXPECT_EQ(tags(retain(plans, s.model, 3, true)), (std::vector<std::uint32_t>{2, 4}));
  // Nothing fits: the smallest excess first, every plan eligible.
  s.by_tag[2] = figures(20, 424890);
  s.by_tag[4] = figures(30, 600000);
  // The excesses are now 1 for plan 3, 10 for 2, 75120 for 1 and 175120 for 4, so the limit of 3
  // cuts off plan 4.
  EXPECT_EQ(tags(retain(plans, s.model, 3)), (std::vector<std::uint32_t>{3, 2, 1}));
}

TEST(CandidatePruning, CapacityBaselineKeepsTheSmallestAllocation) {
  Scripted s({{1, figures(10, 5000)}, {2, figures(20, 4000)}, {3, figures(30, 100)}, {4, figures(40, 3000)}});
  const std::vector<OperatorPlan> plans{tagged(1), tagged(2, transposed_matrix()), tagged(3, amp(AmpOrder::TransposedLeft)),
                                        tagged(4, matrix(32, 16))};
  EXPECT_EQ(tags(retain(plans, s.model, 2)), (std::vector<std::uint32_t>{1, 2}));
  // Plan 3 has the smallest largest allocation, 100, and takes the second place from 2, which is
  // faster.
  EXPECT_EQ(tags(retain(plans, s.model, 2, true)), (std::vector<std::uint32_t>{1, 3}));
}

TEST(CandidatePruning, OnePlanPerWayOfMeetingTheDemands) {
  // 1 and 2 write AMP results, 3 the left-operand order the consumer asked for.
  Scripted s({{1, figures(10)}, {2, figures(20)}, {3, figures(30)}, {4, figures(40)}});
  const std::vector<OperatorPlan> plans{tagged(1, matrix(), amp(AmpOrder::Output)),
                                        tagged(2, transposed_matrix(), amp(AmpOrder::Output)),
                                        tagged(3, amp(AmpOrder::TransposedLeft)), tagged(4, matrix(32, 16))};
  const std::vector<OutputDemand> demands{{amp(AmpOrder::Left), 1, 1}};
  // Plans 3 and 4 write the demanded order and 3 is the faster of them; 2 beats both on cycles but
  // writes the same order as 1.
  EXPECT_EQ(tags(retain(plans, s.model, 2, false, demands)), (std::vector<std::uint32_t>{1, 3}));
  // Without demands, the second pick is the next output format; 2 shares 1's.
  EXPECT_EQ(tags(retain(plans, s.model, 2)), (std::vector<std::uint32_t>{1, 3}));
  // Picks come back in rank order.
  EXPECT_EQ(tags(retain(plans, s.model, 3)), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(CandidatePruning, PlansWithoutImplementationDoNotCountAsFitting) {
  // Every real plan is over the allocation limit; plan 5 has no implementation.
  Scripted s({{1, figures(10, 500000)}, {2, figures(20, 430000)}, {3, figures(30, 440000)}, {4, figures(40, 450000)}});
  // Plan 5 comes first in the list, so a result that merely followed list order would show it.
  const std::vector<OperatorPlan> plans{tagged(5), tagged(1, transposed_matrix()), tagged(2, amp(AmpOrder::TransposedLeft)),
                                        tagged(3, matrix(32, 16)), tagged(4, matrix(16, 16))};
  for (const std::size_t limit : {1u, 2u, 3u}) {
    const auto kept = tags(retain(plans, s.model, limit, true));
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 5u), 0) << limit;
    ASSERT_FALSE(kept.empty());
    // 430000 is the smallest excess, so 2 leads at each limit although 1 is faster.
    EXPECT_EQ(kept.front(), 2u) << limit;
  }
  // When nothing can be implemented, something still comes back.
  Scripted none({});
  EXPECT_EQ(retain(plans, none.model, 2, true).size(), 2u);
}

TEST(CandidatePruning, SameResultForAnyThreadCountAndInsidePoolTasks) {
  std::map<std::uint32_t, PlanMetrics> by_tag;
  std::vector<OperatorPlan> plans;
  // A fixed seed and wrapping unsigned arithmetic give the same 150 plans on every run. With only
  // 50 possible cycle counts many plans tie, which is where an order that depended on thread
  // timing would show.
  std::uint64_t x = 12345;
  const std::vector<ElementOrder> orders{matrix(), transposed_matrix(), amp(AmpOrder::TransposedLeft)};
  for (std::uint32_t tag = 1; tag <= 150; ++tag) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The largest allocation lies between 420000 and 429999, a range on both sides of the 424880
    // limit.
    by_tag[tag] = PlanMetrics{(x >> 40) % 50, (x >> 8) % 7, (x >> 12) % 5, (x >> 16) % 9, (x >> 20) % 4,
                              420000 + (x >> 24) % 10000};
    plans.push_back(tagged(tag, orders[(x >> 30) % 3]));
  }
  Scripted s(by_tag);
  std::vector<OperatorPlan> one;
  tbb::task_arena(1).execute([&] { one = retain(plans, s.model, 8, true, {{amp(AmpOrder::Left), 1, 1}}); });
  std::vector<OperatorPlan> many;
  // Up to eight threads here against one above; the comparison covers the order of the plans as
  // well as their choice.
  tbb::task_arena(8).execute([&] { many = retain(plans, s.model, 8, true, {{amp(AmpOrder::Left), 1, 1}}); });
  EXPECT_EQ(one, many);
  EXPECT_FALSE(one.empty());
  // The six calls are parallel tasks themselves and share one model, so parallel work inside
  // retain would nest in theirs.
  const auto nested = zur_common::parallel_map(std::size_t{6}, [&](std::size_t) {
    return retain(plans, s.model, 8, true, {{amp(AmpOrder::Left), 1, 1}});
  });
  for (const auto& result : nested) EXPECT_EQ(result, one);
}

}  // namespace

}  // namespace candidates_pruning_test
