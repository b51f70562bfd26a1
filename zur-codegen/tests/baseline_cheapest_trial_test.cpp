#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <optional>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/baseline/cheapest_trial.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-common/debug.hpp"

namespace baseline_cheapest_trial_test {

namespace {

using namespace baseline_smoke;
using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zur21CostModel;
using mid::baseline::CostKey;
using mid::baseline::Recipe;

TEST(SmallestKey, FirstOfTheSmallestKeysWhateverTheirPlace) {
  const CostKey a{1, 2, 3, 4};
  const CostKey b{1, 2, 3, 5};
  const CostKey c{0, 9, 9, 9};
  struct Case {
    const char* name;
    std::vector<std::optional<CostKey>> keys;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"no trials", {}, std::nullopt},
      {"no trial priced", {std::nullopt, std::nullopt}, std::nullopt},
      {"one priced", {std::nullopt, b}, 1},
      {"an equal later key loses", {a, b, a}, 0},
      {"equal keys after an unpriced one", {std::nullopt, a, a}, 1},
      {"the first figure decides", {a, b, c, c}, 2},
      {"the last figure decides", {b, a, b}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mid::baseline::smallest_key(c.keys), c.expected) << c.name;
  }
}

// Everything a lowering decides, in one text.
std::string decided(const mid::baseline::Baseline& baseline) {
  return zur_common::debug_string(baseline.program) + "\n" + zur_common::debug_string(baseline.recipe) + "\n" +
         zur_common::debug_string(baseline.alternatives);
}

std::string lowered(const Workload& workload, const Recipe& recipe) {
  const MemoizedCostModel<Zur21CostModel> model(workload.config.tile_count);
  const auto baseline = mid::baseline::lower(workload.graph, workload.config, model, recipe);
  return baseline ? decided(*baseline) : baseline.error().message();
}

// The pool prices the trials of an operation at once; one thread prices them
// one after the other. Both choose the same plans, recipes and alternatives
// and estimate the same cycles, with and without a recipe guiding the choice.
TEST(CheapestTrial, ThePoolChoosesWhatOneThreadChooses) {
  for (const std::uint16_t tiles : {64, 1472}) {
    for (const auto& [name, workload] : {std::pair{"gemm", gemm_smoke(tiles)}, std::pair{"mlp", mlp_smoke(tiles)}}) {
      std::string sequential;
      tbb::task_arena(1).execute([&] { sequential = lowered(workload, Recipe{}); });
      EXPECT_EQ(lowered(workload, Recipe{}), sequential) << name << " " << tiles;

      // Guided: the first operation's plan fixed, the others chosen by time first.
      const MemoizedCostModel<Zur21CostModel> model(tiles);
      const auto plain = mid::baseline::lower(workload.graph, workload.config, model, Recipe{});
      ASSERT_TRUE(plain.has_value()) << name << " " << tiles;
      Recipe guided;
      const auto first = plain->recipe.plans.begin();
      guided.plans.insert(*first);
      std::string guided_sequential;
      tbb::task_arena(1).execute([&] { guided_sequential = lowered(workload, guided); });
      EXPECT_EQ(lowered(workload, guided), guided_sequential) << name << " " << tiles << " guided";
    }
  }
}

}  // namespace

}  // namespace baseline_cheapest_trial_test
