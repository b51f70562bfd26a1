// Materialized attention whose products multiply in FP8: the operands the
// planner narrows for them must be ones the cast kernel takes, so that the
// kernels of every tile of the planned program can be planned. The query and
// the probabilities are held in the AMP-left layout, which the cast kernel
// cannot narrow into itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/expand_and_screen.hpp"
#include "zur-common/debug.hpp"

namespace kernel_attention_fp8_test {

namespace {

using namespace zur_codegen;

constexpr std::uint16_t kTiles = 64;

TEST(AttentionFp8Products, PlanKernelsOnEveryTile) {
  const struct {
    const char* name;
    std::array<std::optional<std::int8_t>, 2> scales;
  } cases[] = {
      {"query-key", {std::int8_t{-2}, std::nullopt}},
      {"probability-value", {std::nullopt, std::int8_t{-2}}},
      {"both", {std::int8_t{-2}, std::int8_t{3}}},
  };
  for (const auto& c : cases) {
    baseline_smoke::Workload w = baseline_smoke::attention_smoke(kTiles);
    w.config.attention_strategy = mid::AttentionStrategy::Materialized;
    w.config.attention_fp8_scales = c.scales;
    const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(kTiles);
    const auto lowered = mid::baseline::lower(w.graph, w.config, model, mid::baseline::Recipe{});
    ASSERT_TRUE(lowered.has_value()) << c.name << ": " << lowered.error().message();
    const auto screened = package::expand_and_screen(lowered->program, w.config, std::nullopt,
                                                     std::make_shared<low::expand::cache::ExpansionCache>());
    ASSERT_TRUE(screened.has_value()) << c.name << ": " << screened.error().message();

    const low::LowProgram& program = screened->program;
    kernel::specialization::KernelInventory inventory;
    for (std::uint16_t tile = 0; tile < program.tiles.size(); ++tile) {
      const auto collected = inventory.collect_tile(program, program.tiles[tile], tile);
      ASSERT_TRUE(collected.has_value())
          << c.name << ": " << collected.error().error.message() << " (kernel "
          << zur_common::debug_string(collected.error().site.kernel) << ", tile " << tile << ")";
    }
    EXPECT_FALSE(inventory.fp8_casts.empty()) << c.name;
    const auto plan = kernel::build::KernelBuildPlan::from_inventory(inventory);
    EXPECT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
  }
}

}  // namespace

}  // namespace kernel_attention_fp8_test
