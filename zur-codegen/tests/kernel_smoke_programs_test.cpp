// The kernel build of the real smoke programs: each planned, expanded and
// projected onto 64 and 1,472 tiles, its work lists collected tile by tile,
// the plan compiled with the stand-in toolchain and linked with the device
// runtime. Every call a kernel run makes must resolve in the linked image,
// and a second build of the same plan must come from the kernel cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <utility>

#include "baseline_smoke_graphs.hpp"
#include "kernel_toolchain_support.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-common/debug.hpp"

namespace kernel_smoke_programs_test {

namespace {

using namespace zur_codegen;
using namespace kernel_toolchain;
namespace lg = low::graph;
using kernel::specialization::KernelInventory;
using zur_common::testing::EnvOverride;
using zur_common::testing::ScratchDir;

struct SmokeProgram {
  std::string name;
  baseline_smoke::Workload (*workload)(std::uint16_t);
  std::uint16_t tiles;
};

void PrintTo(const SmokeProgram& p, std::ostream* out) { *out << p.name; }

// Planned with the memoizing cost model, expanded and projected onto tiles;
// test failures and an empty program when a stage fails.
low::LowProgram lower(const SmokeProgram& p) {
  const baseline_smoke::Workload workload = p.workload(p.tiles);
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(p.tiles);
  const auto program = mid::lower_baseline(workload.graph, workload.config, model);
  if (!program) {
    ADD_FAILURE() << program.error().message();
    return {};
  }
  estimate::geometry::GeometryAnalysis analysis;
  auto graph =
      low::expand::expand_tiles_analyzed(*program, false, std::make_shared<low::expand::cache::ExpansionCache>(), analysis);
  if (!graph) {
    ADD_FAILURE() << zur_common::debug_string(graph.error());
    return {};
  }
  return low::lower_to_tiles(std::move(*graph), false);
}

// Each program is lowered once for the whole suite.
const low::LowProgram& lowered(const SmokeProgram& p) {
  static std::map<std::string, low::LowProgram> programs;
  auto it = programs.find(p.name);
  if (it == programs.end()) it = programs.emplace(p.name, lower(p)).first;
  return it->second;
}

class SmokeKernelBuild : public ::testing::TestWithParam<SmokeProgram> {
 protected:
  ScratchDir scratch_;
  EnvOverride cache_{"ZUR_KERNEL_CACHE", (scratch_.path() / "cache").native()};
  EnvOverride count_{"COUNT_FILE", (scratch_.path() / "count").native()};
};

TEST_P(SmokeKernelBuild, EveryCallResolvesInTheLinkedImageAndRebuildsFromTheCache) {
  const low::LowProgram& program = lowered(GetParam());
  ASSERT_TRUE(program.graph);
  ASSERT_EQ(program.tiles.size(), GetParam().tiles);

  KernelInventory inventory;
  for (const low::TileWorkList& tile : program.tiles) {
    const auto collected = inventory.collect(program, tile);
    ASSERT_TRUE(collected) << "tile " << tile.tile << ": " << collected.error().message();
  }
  EXPECT_FALSE(inventory.gemms.empty()) << "the program's GEMMs were never collected";
  const auto plan = build::KernelBuildPlan::from_inventory(inventory);
  ASSERT_TRUE(plan) << plan.error().message();

  const zur_elf::Toolchain counting =
      zur_elf::Toolchain::from_sdk(zur_common::testing::fake_sdk(scratch_.path() / "sdk", kCountingZurcc));
  const Objects objects = compile_plan(counting, *plan);
  ASSERT_EQ(objects.size(), plan->compilations.size() + 1);
  EXPECT_EQ(runs_counted(scratch_.path() / "count"), plan->compilations.size() + 1);
  const auto image = zur_elf::link(objects, runtime_link_options(*plan));
  ASSERT_TRUE(image) << image.error().message();

  for (std::size_t i = 0; i < program.graph->kernel_runs.size(); ++i) {
    const lg::KernelRun& run = program.graph->kernel_runs[i];
    const auto call = plan->call(run);
    ASSERT_TRUE(call) << "kernel run " << i << " " << zur_common::debug_string(run.metadata->kernel) << ": "
                      << call.error().message();
    ASSERT_TRUE(image->symbols.contains(call->symbol)) << "kernel run " << i << ": " << call->symbol;
  }

  EXPECT_EQ(compile_plan(counting, *plan), objects);
  EXPECT_EQ(runs_counted(scratch_.path() / "count"), plan->compilations.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Smoke, SmokeKernelBuild,
                         ::testing::Values(SmokeProgram{"gemm64", baseline_smoke::gemm_smoke, 64},
                                           SmokeProgram{"mlp64", baseline_smoke::mlp_smoke, 64},
                                           SmokeProgram{"gemm1472", baseline_smoke::gemm_smoke, 1472},
                                           SmokeProgram{"mlp1472", baseline_smoke::mlp_smoke, 1472}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace kernel_smoke_programs_test
