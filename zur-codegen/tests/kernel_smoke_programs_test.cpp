// The kernel build of the real smoke programs: each planned, expanded and
// projected onto 64 and 1,472 tiles, its work lists collected tile by tile,
// the plan compiled with the stand-in toolchain and linked with the device
// runtime. Every call a kernel run makes must resolve in the linked image,
// and a second build of the same plan must come from the kernel cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "kernel_toolchain_support.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-elf/link.hpp"
#include "zur-elf/toolchain.hpp"

namespace kernel_smoke_programs_test {

namespace {

using namespace zur_codegen;
using namespace kernel_toolchain;
namespace lg = low::graph;
using kernel::specialization::KernelInventory;
using zur_common::testing::EnvOverride;
using zur_common::testing::ScratchDir;

// One parameter of the suite. The name doubles as the gtest case suffix through the generator at
// the instantiation, so it must be unique in the list and hold only characters that gtest accepts
// in test names.
struct SmokeProgram {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
};

void PrintTo(const SmokeProgram& p, std::ostream* out) { *out << p.name; }

const low::LowProgram& lowered(const SmokeProgram& p) { return exchange_smoke::lowered(p.workload, p.tiles); }

class SmokeKernelBuild : public ::testing::TestWithParam<SmokeProgram> {
 protected:
  // Declared first because both overrides build their values from its path: members are
  // constructed in declaration order and destroyed in reverse, so the directory also outlives the
  // variables that point into it.
  ScratchDir scratch_;
  // A cache directory of its own makes the first build start cold. With a shared one, objects left
  // by another case would keep the compiler from running and the first count would fall short.
  EnvOverride cache_{"ZUR_KERNEL_CACHE", (scratch_.path() / "cache").native()};
  EnvOverride count_{"COUNT_FILE", (scratch_.path() / "count").native()};
};

TEST_P(SmokeKernelBuild, EveryCallResolvesInTheLinkedImageAndRebuildsFromTheCache) {
  const low::LowProgram& program = lowered(GetParam());
  ASSERT_TRUE(program.graph);
  ASSERT_EQ(program.tiles.size(), GetParam().tiles);

  // One inventory gathers the work of all tiles, so the plan made from it covers the whole program
  // and not a single tile.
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
  // The extra object is the device runtime, which compile_plan puts first: a plan of 5
  // compilations gives 6 objects and, from a cold cache, 6 compiler runs. compile_plan reports
  // failures without stopping the test, so this check keeps a short list from reaching the linker.
  ASSERT_EQ(objects.size(), plan->compilations.size() + 1);
  EXPECT_EQ(runs_counted(scratch_.path() / "count"), plan->compilations.size() + 1);
  const auto image = zur_elf::link(objects, runtime_link_options(*plan));
  ASSERT_TRUE(image) << image.error().message();

  // The loop walks the graph's runs, not the tile lists the inventory was collected from, so it
  // checks the plan against an independent list of what has to be callable.
  for (std::size_t i = 0; i < program.graph->kernel_runs.size(); ++i) {
    const lg::KernelRun& run = program.graph->kernel_runs[i];
    const auto call = plan->call(run);
    ASSERT_TRUE(call) << "kernel run " << i << " " << zur_common::debug_string(run.metadata->kernel) << ": "
                      << call.error().message();
    ASSERT_TRUE(image->symbols.contains(call->symbol)) << "kernel run " << i << ": " << call->symbol;
  }

  // The objects must match byte for byte and in order. The count file is only appended to, so an
  // unchanged total means that this second pass ran the compiler zero times.
  EXPECT_EQ(compile_plan(counting, *plan), objects);
  EXPECT_EQ(runs_counted(scratch_.path() / "count"), plan->compilations.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Smoke, SmokeKernelBuild,
                         ::testing::Values(SmokeProgram{"gemm64", exchange_smoke::Workload::Gemm, 64},
                                           SmokeProgram{"mlp64", exchange_smoke::Workload::Mlp, 64},
                                           SmokeProgram{"gemm1472", exchange_smoke::Workload::Gemm, 1472},
                                           SmokeProgram{"mlp1472", exchange_smoke::Workload::Mlp, 1472}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace kernel_smoke_programs_test
