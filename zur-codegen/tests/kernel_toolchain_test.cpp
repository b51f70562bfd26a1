// Kernel build plans compiled with the stand-in toolchain from the device
// sources and linked with the device runtime as package assembly links them:
// a synthetic inventory naming every kind of kernel, and the work lists of a
// hand-built program whose every call must resolve in the linked image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "kernel_test_support.hpp"
#include "kernel_toolchain_support.hpp"
#include "zur-codegen/kernel/build/compile_kernel_objects.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-elf/link.hpp"
#include "zur-elf/toolchain.hpp"

namespace kernel_toolchain_test {

namespace {

using namespace kernel_test;
using namespace kernel_toolchain;
using layout::AmpOrder;
using op::GemmKernelMode;
using op::GemmWeightLoad;
using zur_codegen::kernel::specialization::GemmEntry;
using zur_codegen::kernel::specialization::GemmKey;
using zur_codegen::kernel::specialization::KernelInventory;
using zur_codegen::kernel::specialization::KernelSpecialization;
using zur_codegen::kernel::specialization::RearrangeTarget;
using zur_codegen::kernel::specialization::UnpackSource;
using zur_common::testing::EnvOverride;
using zur_common::testing::ScratchDir;
using K = KernelSpecialization;

// Gives the tests that derive from it a private kernel cache and a toolchain made from the built
// SDK. GoogleTest constructs a new fixture object for each test, so the directory, the environment
// override and the toolchain are set up again each time.
class KernelToolchain : public ::testing::Test {
 protected:
  // Forwards to compile_plan with the toolchain chosen by the caller, so a test can pass built_ or
  // one of its own. Both callers expect one object more than the plan has compilations.
  Objects compile(const zur_elf::Toolchain& toolchain, const build::KernelBuildPlan& plan) {
    return compile_plan(toolchain, plan);
  }

  // Must stay the first member: cache_ reads its path while being initialised, and members are
  // initialised in declaration order. Destruction runs in reverse, so the override ends before the
  // directory object does.
  ScratchDir scratch_;
  EnvOverride cache_{"ZUR_KERNEL_CACHE", (scratch_.path() / "cache").native()};
  // Initialised after cache_, so the cache variable is already overridden when the toolchain is
  // made.
  const zur_elf::Toolchain built_ = zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk());
};

// Every fixed kernel with a device form, the five FP8 cast pairs, unpacks and
// rearrangements on both paths, GEMM families of the three precisions,
// flash attention, full and tail softmax blocks and both merge outputs.
KernelInventory synthetic_inventory() {
  KernelInventory inventory;
  inventory.symbols = {"fill_zero_u64",      "gelu_f8",        "gelu_tanh_approx_f16", "bias_gelu_f16",
                       "add_layer_norm_f16", "layer_norm_f8",  "layer_norm_f16",       "layer_norm_moments",
                       "add_layer_norm_moments", "layer_norm_apply", "reduce_sum_f16", "add_f16",
                       "cast_f8_f8",         "cast_f8_f16",    "cast_f8_f32",          "cast_f16_f8",
                       "cast_f32_f8",        "cast_f32_f16"};
  // Five pairs for the five cast symbols above that have an f8 side; cast_f32_f16 has no pair
  // here.
  inventory.fp8_casts = {{1, 1}, {1, 2}, {1, 4}, {2, 1}, {4, 1}};
  // These four entries are shared by the GEMM families below, whose lists run from one entry to
  // four. Some lists mix both modes, while {init48} holds Initialize alone and {acc16} holds
  // Accumulate alone.
  const GemmEntry init16{16, GemmKernelMode::Initialize}, acc16{16, GemmKernelMode::Accumulate};
  const GemmEntry init48{48, GemmKernelMode::Initialize}, acc64{64, GemmKernelMode::Accumulate};
  inventory.gemms = {
      {GemmKey{f8(0), GemmWeightLoad::Standard, 64, 64, 0}, {init16, acc16, init48}},
      {GemmKey{f8(0), GemmWeightLoad::Interleaved, 64, 64, 16}, {init16, acc64}},
      {GemmKey{f16(), GemmWeightLoad::Standard, 64, 64, 0}, {init16, acc16, init48, acc64}},
      {GemmKey{f16(), GemmWeightLoad::Standard, 32, 128, 16}, {acc16, init48, acc64}},
      {GemmKey{f16(), GemmWeightLoad::Interleaved, 64, 64, 16}, {init48}},
      {GemmKey{f32(), GemmWeightLoad::Standard, 64, 64, 0}, {init16, acc64}},
      {GemmKey{f32(), GemmWeightLoad::Standard, 64, 64, 16}, {acc16}},
  };
  // The first three rows have equal numbers within each pair, as in 64, 64, 16, 16. The last has a
  // smaller first number in both pairs, 10 of 64 and 30 of 32, so partly filled shapes are
  // generated too.
  inventory.unpacks = {{UnpackSource{UnpackSource::AmpOutput{}}, 64, 64, 16, 16},
                       {UnpackSource{UnpackSource::AmpTransposedLeft{}}, 64, 64, 16, 16},
                       {UnpackSource{UnpackSource::BlockMajor{matrix(32, 16)}}, 32, 32, 16, 16},
                       {UnpackSource{UnpackSource::BlockMajor{transposed(64, 16)}}, 10, 64, 30, 32}};
  const RearrangeTarget left{RearrangeTarget::AmpLeft{}};
  const RearrangeTarget right{RearrangeTarget::AmpTransposedRight{}};
  const RearrangeTarget packed{RearrangeTarget::BlockMajor{32, 16}};
  // The first number of the leading pair goes down to 0 of 64 for the right and packed targets,
  // which makes the empty case part of what has to compile and link.
  inventory.rearranges = {{left, 64, 64, 30, 32},  {left, 10, 64, 31, 32},   {right, 64, 64, 16, 16},
                          {right, 0, 64, 16, 16},   {packed, 32, 32, 16, 16}, {packed, 0, 64, 16, 16}};
  // The last value equals one over the square root of the fourth: 1 / sqrt(64) is 0.125 in the
  // first entry, and the second spells out the same formula for 72.
  inventory.attention = {{12, 64, 64, 64, 64, 0.125f}, {2, 64, 128, 72, 64, 1.0f / std::sqrt(72.0f)}};
  // The softmax blocks cover 64 of 64 for the full case, then 100 and 120 of 128 for two different
  // tails. The merges differ in their last field, one f16 and one f32.
  inventory.attention_kernels = {K{K::AttentionSoftmax{64, 64, 64}}, K{K::AttentionSoftmax{64, 100, 128}},
                                 K{K::AttentionSoftmax{64, 120, 128}}, K{K::AttentionMerge{64, 64, 128, f16()}},
                                 K{K::AttentionMerge{64, 64, 128, f32()}}};
  return inventory;
}

TEST_F(KernelToolchain, SyntheticInventoryCompilesAndLinks) {
  const auto plan = build::KernelBuildPlan::from_inventory(synthetic_inventory());
  ASSERT_TRUE(plan) << plan.error().message();
  // A set, because several compilations may share one source and the count below is of distinct
  // sources.
  std::set<std::string> sources;
  for (const auto& c : plan->compilations) sources.insert(c.source);
  // The fixed count ties the inventory to the device sources. When a plan starts to use another
  // source, extend synthetic_inventory so that it is reached and update this number with it.
  EXPECT_EQ(sources.size(), 23u) << "every kernel source";

  const Objects objects = compile(built_, *plan);
  ASSERT_EQ(objects.size(), plan->compilations.size() + 1);
  // Link options come from the same plan as the objects, so the symbols checked below are the ones
  // this plan asked to keep.
  const auto image = zur_elf::link(objects, runtime_link_options(*plan));
  ASSERT_TRUE(image) << image.error().message();
  for (const std::string& symbol : plan->retained_symbols()) EXPECT_TRUE(image->symbols.contains(symbol)) << symbol;
  // A second check from another side: the map leads from a specialization to its symbol, so a
  // failure here prints which specialization lost its code, not just a symbol name.
  for (const auto& [specialization, symbol] : plan->symbols) {
    EXPECT_TRUE(image->symbols.contains(symbol)) << zur_common::debug_string(specialization);
  }
  // The shared GEMM routines are reached from the retained entries.
  for (const char* routine : {"gemm_f16_dispatch", "gemm_f16_packed16_worker_inner", "gemm_f8_interleaved_dispatch",
                              "gemm_f8_packed16_worker_output"}) {
    EXPECT_TRUE(image->symbols.contains(routine)) << routine;
  }
}

// Runs of a small multi-layer program and of an attention block, four tiles
// of work lists with a repeat, and every call they make.
struct HandBuiltProgram {
  low::LowProgram program;
  // Addresses of elements in program.graph->kernel_runs, so they hold only while that container
  // lives and is not resized.
  std::vector<const lg::KernelRun*> runs;  // every run of every list, repeat bodies included
};

HandBuiltProgram hand_built_program() {
  const Operand x{format(f16()), dims({4, 64})};
  const Operand row{format(f16()), dims({64})};
  // The position in this list is the number that kernel_work takes below. Inserting or removing a
  // run shifts the later ones, and the work lists must then be renumbered.
  std::vector<lg::KernelRun> runs = {
      // 0-5: the multi-layer block.
      rearrange_run(row_major(), amp(AmpOrder::Left), padded({{4, 64}, {64, 64}})),
      gemm_run(gemm_spec(f16()), 64, block(matrix(32, 16))),
      gemm_run(gemm_spec(f16(), 64, 64, GemmKernelMode::Accumulate), 64, block(matrix(32, 16))),
      rearrange_run(block(matrix(32, 16)), row_major(), dims({64, 64})),
      make_run(Spec{Spec::BiasGelu{}}, {x, row}, x),
      make_run(Spec{Spec::AddLayerNorm{}}, {x, x, row, row}, x),
      // 6-11: FP8 activations and a distributed layer norm.
      make_run(Spec{Spec::LayerNorm{}}, {{format(f16()), dims({4, 36})}, {format(f16()), dims({36})}, {format(f16()), dims({36})}},
               {format(f8(2), amp(AmpOrder::Left)), dims({4, 64})}),
      cast_run(f16(), f8(-1)),
      gemm_run(gemm_spec(f8(-1), 64, 64, GemmKernelMode::Initialize, GemmWeightLoad::Interleaved), 16),
      make_run(Spec{Spec::AddLayerNormMoments{}}, {x, x}, {format(f32()), dims({4, 2})}, {x}),
      make_run(Spec{Spec::LayerNormApply{2}}, {x, row, row, {format(f32()), dims({4, 4})}}, x),
      make_run(Spec{Spec::ReductionSum{3}}, {{format(f16()), dims({3, 64})}, x}, x),
      // 12-16: attention.
      attention_run(12),
      softmax_run(64, 64, 64),
      softmax_run(64, 100, 128),
      merge_run(f32(), true, false),
      merge_run(f16(), false, true),
      // 17-19: conversions and clearing.
      rearrange_run(amp(AmpOrder::TransposedLeft), row_major(), dims({64, 16})),
      cast_run(f32(), f16()),
      fill_zero_run(96),
  };
  HandBuiltProgram built;
  // Runs 0 to 19 are all placed. Runs 2, 5, 9 to 11 and 13 to 15 occur only in the two repeat
  // bodies, so they reach the inventory only if collection follows repeats. Runs 0 and 1 occur on
  // two tiles, which exercises duplicates, and checkpoint, exchange and copy work sits between the
  // kernel calls.
  built.program = program_of(std::move(runs),
                             {{kernel_work(0), kernel_work(1), kernel_work(3), kernel_work(4), checkpoint_work()},
                              {exchange_work(0), kernel_work(6), kernel_work(7), kernel_work(8), repeat_work(0)},
                              {kernel_work(12), repeat_work(1), kernel_work(16), copy_work(0)},
                              {kernel_work(17), kernel_work(18), kernel_work(19), kernel_work(0), kernel_work(1)}},
                             {{kernel_work(2), kernel_work(5), kernel_work(9), kernel_work(10), kernel_work(11)},
                              {kernel_work(13), kernel_work(14), kernel_work(15)}});
  // Taken from the finished program, because the local list has been moved from by now. Walking
  // the graph's runs instead of the tile lists makes the later check independent of how work is
  // spread over tiles.
  for (const auto& run : built.program.graph->kernel_runs) built.runs.push_back(&run);
  return built;
}

TEST_F(KernelToolchain, EveryCallOfAHandBuiltProgramResolvesInTheLinkedImage) {
  const HandBuiltProgram built = hand_built_program();
  KernelInventory inventory;
  // One inventory gathers the needs of the four tiles, so a kernel used on several tiles is
  // collected more than once into the same object.
  for (const auto& tile : built.program.tiles) {
    const auto collected = inventory.collect(built.program, tile);
    ASSERT_TRUE(collected) << "tile " << tile.tile << ": " << collected.error().message();
  }
  const auto plan = build::KernelBuildPlan::from_inventory(inventory);
  ASSERT_TRUE(plan) << plan.error().message();

  // Has to stay in scope through the second compile at the end, since that call is counted through
  // the same file.
  EnvOverride count("COUNT_FILE", (scratch_.path() / "count").native());
  const zur_elf::Toolchain counting =
      zur_elf::Toolchain::from_sdk(zur_common::testing::fake_sdk(scratch_.path() / "sdk", kCountingZurcc));
  const Objects objects = compile(counting, *plan);
  ASSERT_EQ(objects.size(), plan->compilations.size() + 1);
  // The cache directory belongs to this test, so the first pass finds nothing stored and runs the
  // compiler once for each object.
  EXPECT_EQ(runs_counted(scratch_.path() / "count"), plan->compilations.size() + 1);
  const auto image = zur_elf::link(objects, runtime_link_options(*plan));
  ASSERT_TRUE(image) << image.error().message();

  for (const lg::KernelRun* run : built.runs) {
    const auto call = plan->call(*run);
    // A fatal check, because the next line dereferences the call. It also names the kernel whose
    // specialization the plan does not know.
    ASSERT_TRUE(call) << zur_common::debug_string(run->metadata->kernel) << ": " << call.error().message();
    EXPECT_TRUE(image->symbols.contains(call->symbol)) << call->symbol;
  }

  // The same plan again compiles nothing and yields the same objects.
  EXPECT_EQ(compile(counting, *plan), objects);
  // The counter is cumulative, so an unchanged total means the second pass ran the compiler zero
  // times and its objects came from the cache.
  EXPECT_EQ(runs_counted(scratch_.path() / "count"), plan->compilations.size() + 1);
}

TEST_F(KernelToolchain, AFailedCompilationNamesItself) {
  // The faulty job stands between two others that use a plain source, so the error has to pick out
  // the middle one by name and cannot just report the first or last in the list.
  const std::vector<build::KernelCompilation> compilations = {
      {"gelu_f8", {}, {"gelu_f8"}, "gelu_f8.S"},
      {"broken", {"-DJOB_Unknown"}, {}, "elementwise_f16.wl"},
      {"never", {}, {}, "gelu_f8.S"}};
  const auto objects = build::compile_kernel_objects(built_, device_sources(), compilations);
  // Fatal, since the checks below read error(), which needs a failed result.
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().step, build::KernelObjectError::Step::Compile);
  EXPECT_EQ(objects.error().compilation, "broken");
  // The wrapper passes the inner error's text through unchanged. The name of the compilation is
  // therefore found in its own field, and a caller that wants it in a message must add it.
  EXPECT_EQ(objects.error().message(), objects.error().error.message());
  EXPECT_THAT(objects.error().message(), ::testing::StartsWith("kernel cache entry "));
}

}  // namespace

}  // namespace kernel_toolchain_test
