/*
 * Lowers a small attention graph through the baseline and checks what comes out. The first test
 * inspects one lowered program in detail and repeats the lowering with an unmemoized cost model.
 * The second forces each listed attention strategy in turn and expands every alternative that
 * lowering reports. Nothing is executed: the checks cover the program's structure, estimates and
 * shapes, not computed tensor values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/mid/implementation/implement.hpp"
#include "zur-common/debug.hpp"

namespace baseline_attention_smoke_test {

namespace {

using namespace baseline_smoke;
using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zur21CostModel;
using mid::baseline::Recipe;
using mid::op::TileKernelSpec;
using mid::primitive::Primitive;

// Counts the operations whose kind is a compute primitive running `Kernel`. Operations of any
// other kind, and primitives that are not computes, count as non-matches instead of failing the
// test.
template <class Kernel>
std::size_t kernels_of(const mid::MidProgram& program) {
  return static_cast<std::size_t>(std::ranges::count_if(program.operations, [](const mid::MidOperation& operation) {
    const auto* step = std::get_if<Primitive>(&operation.kind.value);
    if (step == nullptr) return false;
    const auto* compute = std::get_if<Primitive::Compute>(&step->value);
    return compute != nullptr && std::holds_alternative<Kernel>(compute->kernel.value);
  }));
}

TEST(AttentionSmoke, LowersIntoAResolvedBlockedProgram) {
  const auto workload = attention_smoke(64);
  const MemoizedCostModel<Zur21CostModel> model(64);
  const auto lowered = mid::baseline::lower(workload.graph, workload.config, model, Recipe{});
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  const auto& program = lowered->program;
  EXPECT_EQ(program.tile_count, 64);
  EXPECT_GT(program.estimated_cycles, 0u);
  EXPECT_GT(program.peak_memory.total, 0u);
  for (const auto& operation : program.operations) {
    // No operator-level operation may remain, which shows that lowering replaced each one with
    // concrete steps.
    EXPECT_FALSE(std::holds_alternative<mid::OperatorOperation>(operation.kind.value));
  }
  // The chosen plan came from the attention plans (the catalogue is empty)
  // and was expanded: 19 keys fit one block of softmax and merge.
  ASSERT_EQ(lowered->recipe.plans.size(), 1u);
  const auto& plan = lowered->recipe.plans.begin()->second;
  // Fatal, unlike the checks after it, and prints the whole plan when another kind of dispatch was
  // chosen.
  ASSERT_TRUE(std::holds_alternative<mid::op::OperatorDispatch::Attention>(plan.dispatch.value))
      << zur_common::debug_string(plan);
  EXPECT_EQ(kernels_of<TileKernelSpec::AttentionSoftmax>(program), 1u) << zur_common::debug_string(program);
  EXPECT_EQ(kernels_of<TileKernelSpec::AttentionMerge>(program), 1u);
  ASSERT_EQ(program.outputs.size(), 1u);
  // The output has the same shape as the `query` tensor in the next test, so the 19 keys leave no
  // trace in it.
  EXPECT_EQ(program.values[program.outputs[0].index].tensor_type.shape, (graph::TensorShape{4, 17, 72}));

  // The plain baseline agrees.
  const auto again = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, Recipe{});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Comparing the full debug text covers every field it prints, so memoizing must change neither
  // the chosen program nor its printed estimates.
  EXPECT_EQ(zur_common::debug_string(again->program), zur_common::debug_string(program));
}

TEST(AttentionSmoke, EveryStrategyLowersAndEveryAlternativeExpands) {
  const graph::TensorShape query{4, 17, 72};
  const graph::TensorShape keys{4, 19, 72};
  for (const auto strategy : {mid::AttentionStrategy::Flash, mid::AttentionStrategy::Materialized}) {
    // Built afresh for each strategy, so the override on the next line does not carry over to the
    // other run.
    auto workload = attention_smoke(64);
    workload.config.attention_strategy = strategy;
    const auto lowered = mid::baseline::lower(workload.graph, workload.config, Zur21CostModel{}, Recipe{});
    ASSERT_TRUE(lowered.has_value()) << zur_common::debug_string(strategy) << ": " << lowered.error().message();
    const auto& plan = lowered->recipe.plans.begin()->second;
    // `std::get` throws if the plan is not an attention dispatch, which fails the test without an
    // assertion of its own.
    const auto& dispatch = std::get<mid::op::OperatorDispatch::Attention>(plan.dispatch.value);
    // Holds in both directions: the flag must be set for `Materialized` and clear for `Flash`.
    EXPECT_EQ(dispatch.materialized, strategy == mid::AttentionStrategy::Materialized);

    const auto& alternatives = lowered->alternatives.begin()->second;
    // Without this check an empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(alternatives.empty());
    for (const auto& alternative : alternatives) {
      // The second and third operands share the `keys` shape. Only shapes are given here; the
      // types handed to `implement` come from the alternative itself.
      const std::vector<mid::layout::TensorType> shapes{{query, {}}, {keys, {}}, {keys, {}}};
      const auto [inputs, output] = alternative.tensor_types(shapes, query);
      // A null result means the alternative could not be expanded for its own tensor types. The
      // dispatch is printed to tell which one failed, and the loop carries on with the rest.
      EXPECT_NE(mid::implementation::implement(alternative, inputs, output), nullptr)
          << zur_common::debug_string(alternative.dispatch);
    }
  }
}

}  // namespace

}  // namespace baseline_attention_smoke_test
