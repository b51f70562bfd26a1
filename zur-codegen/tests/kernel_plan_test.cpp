// The kernel build plan of hand-made inventories: every compilation with its
// name, source, defines in order and symbols, the symbol map, and the calls
// it answers for kernel runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "kernel_test_support.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-common/debug.hpp"

namespace kernel_plan_test {

namespace {

using namespace kernel_test;
using call::KernelAbiError;
using layout::AmpOrder;
using op::GemmKernelMode;
using op::GemmWeightLoad;
using zur_codegen::kernel::build::KernelBuildPlan;
using zur_codegen::kernel::build::KernelCall;
using zur_codegen::kernel::build::KernelCompilation;
using zur_codegen::kernel::specialization::GemmEntry;
using zur_codegen::kernel::specialization::GemmKey;
using zur_codegen::kernel::specialization::KernelInventory;
using zur_codegen::kernel::specialization::KernelSpecialization;
using zur_codegen::kernel::specialization::RearrangeTarget;
using zur_codegen::kernel::specialization::UnpackSource;
using zur_common::debug_string;
using K = KernelSpecialization;
using Strings = std::vector<std::string>;

// Gives later checks a plan to work on even after a failure. An ASSERT macro cannot be used in a
// function that returns a value, so a failed build is recorded and an empty plan returned.
KernelBuildPlan plan_of(const KernelInventory& inventory) {
  auto plan = KernelBuildPlan::from_inventory(inventory);
  // The streamed part is evaluated just when the check fails, so error() is not asked of a plan
  // that succeeded.
  EXPECT_TRUE(plan) << plan.error().message();
  return plan ? std::move(*plan) : KernelBuildPlan{};
}

// The expected entries are written as name, defines, symbols, source. An ASSERT here ends this
// helper and not the calling test, which goes on to its next check.
void expect_compilations(const std::vector<KernelCompilation>& actual, const std::vector<KernelCompilation>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << debug_string(actual);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // Comparing the printed forms makes a failure show both compilations in full. The order of
    // defines and symbols counts, as it is part of the text.
    EXPECT_EQ(debug_string(actual[i]), debug_string(expected[i])) << "compilation " << i;
  }
}

std::vector<std::string> names(const KernelBuildPlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.compilations) out.push_back(c.name);
  return out;
}

// The pointer refers into the plan passed in, so the plan must be a named object that outlives it,
// not a temporary.
const KernelCompilation* find(const KernelBuildPlan& plan, std::string_view name) {
  for (const auto& c : plan.compilations) {
    if (c.name == name) return &c;
  }
  ADD_FAILURE() << "no compilation " << name << " in " << debug_string(names(plan));
  // A missing name records a failure and yields this empty compilation, which lets callers write
  // find(...)->defines without a null check. It is static so that the pointer stays valid after
  // the return.
  static const KernelCompilation none;
  return &none;
}

// The set holds views, so the names must outlive the inventory; the string literals used by the
// tests do.
KernelInventory with_symbols(std::set<std::string_view> symbols) {
  KernelInventory inventory;
  inventory.symbols = std::move(symbols);
  return inventory;
}

// Shared by the worker wrappers of the FP8 casts and of the unpacks. The first two registers are
// swapped, $m3 before $m2, and the text must match exactly.
const std::string kConversionArguments = "-DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8,$m9";

TEST(KernelBuildPlan, EmptyInventoryGivesAnEmptyPlan) {
  // With no wrapper to serve, not even worker_support is compiled.
  const KernelBuildPlan plan = plan_of({});
  EXPECT_TRUE(plan.compilations.empty());
  EXPECT_TRUE(plan.symbols.empty());
  EXPECT_TRUE(plan.retained_symbols().empty());
}

TEST(KernelBuildPlan, FixedKernels) {
  // A kernel run on workers takes two compilations: the worklet, which exports nothing, and the
  // wrapper, which exports the callable symbol and names the worklet's entry in a define.
  // worker_support then follows once.
  expect_compilations(plan_of(with_symbols({"add_f16"})).compilations,
                      {{"add_f16_worklet", {"-O2", "-DJOB_AddF16"}, {}, "elementwise_f16.wl"},
                       {"add_f16_wrapper",
                        {"-DWORKER_CALL_SYMBOL=add_f16", "-DWORKER_WORKLET_SYMBOL=__runWorklet_AddF16",
                         "-DWORKER_ARGUMENTS=$m3,$m4,$m2,$m5,$m6,$m7", "-DWORKER_FRAME_BYTES=32"},
                        {"add_f16"},
                        "worker_call.S"},
                       {"worker_support", {}, {}, "worker_support.S"}});
  // No worker wrapper, no worker support.
  expect_compilations(plan_of(with_symbols({"gelu_f8"})).compilations, {{"gelu_f8", {}, {"gelu_f8"}, "gelu_f8.S"}});
  // The order is the plan's own: by name, add_layer_norm_f16 would come before layer_norm_f16. The
  // two kernels share their sources and differ by NORM_WITH_ADD, which must reach both worklet and
  // wrapper. Two wrappers still bring a single worker_support.
  expect_compilations(
      plan_of(with_symbols({"layer_norm_f16", "add_layer_norm_f16"})).compilations,
      {{"layer_norm_f16_worklet", {"-O2", "-DJOB_LayerNormF16"}, {}, "elementwise_f16.wl"},
       {"layer_norm_f16_wrapper", {}, {"layer_norm_f16"}, "layer_norm_f16.S"},
       {"add_layer_norm_f16_worklet", {"-O2", "-DJOB_LayerNormF16", "-DNORM_WITH_ADD"}, {}, "elementwise_f16.wl"},
       {"add_layer_norm_f16_wrapper", {"-DNORM_WITH_ADD"}, {"add_layer_norm_f16"}, "layer_norm_f16.S"},
       {"worker_support", {}, {}, "worker_support.S"}});
  // Four symbols go in and three kernels come out, because fill_zero_u64 needs no compilation. A
  // compilation may also be named differently from its export: reduce_add_f16 exports
  // reduce_sum_f16.
  expect_compilations(
      plan_of(with_symbols({"cast_f32_f16", "reduce_sum_f16", "bias_gelu_f16", "fill_zero_u64"})).compilations,
      {{"bias_gelu_f16", {"-DGELU_WITH_BIAS"}, {"bias_gelu_f16"}, "gelu_f16.S"},
       {"reduce_add_f16", {}, {"reduce_sum_f16"}, "reduce_add_f16.S"},
       {"cast_f32_f16_worklet", {"-O2"}, {}, "cast_f32_f16.wl"},
       {"cast_f32_f16_wrapper",
        {"-DWORKER_CALL_SYMBOL=cast_f32_f16", "-DWORKER_WORKLET_SYMBOL=__runWorklet_CastF32ToF16",
         "-DWORKER_ARGUMENTS=$m3,$m2,$m4", "-DWORKER_FRAME_BYTES=16"},
        {"cast_f32_f16"},
        "worker_call.S"},
       {"worker_support", {}, {}, "worker_support.S"}});
  // The moments wrapper has a source of its own and takes NORM_STORE_SUM along with the worklet,
  // while the apply wrapper is the general worker_call.S set up through its defines.
  expect_compilations(
      plan_of(with_symbols({"layer_norm_apply", "add_layer_norm_moments"})).compilations,
      {{"add_layer_norm_moments_worklet",
        {"-O2", "-DJOB_LayerNormMoments", "-DNORM_STORE_SUM"},
        {},
        "layer_norm_distributed.wl"},
       {"add_layer_norm_moments_wrapper", {"-DNORM_STORE_SUM"}, {"add_layer_norm_moments"}, "layer_norm_moments.S"},
       {"layer_norm_apply_worklet", {"-O2", "-DJOB_LayerNormApply"}, {}, "layer_norm_distributed.wl"},
       {"layer_norm_apply_wrapper",
        {"-DWORKER_CALL_SYMBOL=layer_norm_apply", "-DWORKER_WORKLET_SYMBOL=__runWorklet_LayerNormApply",
         "-DWORKER_ARGUMENTS=$m3,$m4,$m5,$m6,$m2,$m7,$m8,$m9", "-DWORKER_FRAME_BYTES=32"},
        {"layer_norm_apply"},
        "worker_call.S"},
       {"worker_support", {}, {}, "worker_support.S"}});
  const KernelBuildPlan reduction = plan_of(with_symbols({"reduce_sum_f16", "gelu_tanh_approx_f16"}));
  // The retained names are the exported symbols, not the compilation names: reduce_sum_f16 appears
  // and reduce_add_f16 does not.
  EXPECT_EQ(reduction.retained_symbols(), (Strings{"gelu_tanh_approx_f16", "reduce_sum_f16"}));
}

KernelInventory gemms(std::map<GemmKey, std::set<GemmEntry>> families) {
  KernelInventory inventory;
  inventory.gemms = std::move(families);
  return inventory;
}

// Rows come first and the mode second in an entry, the reverse of their order in K::Gemm.
constexpr GemmEntry init(std::uint32_t rows) { return {rows, GemmKernelMode::Initialize}; }
constexpr GemmEntry accumulate(std::uint32_t rows) { return {rows, GemmKernelMode::Accumulate}; }

// A worker has three entry points, all spelled from one base name. The same three defines go to
// the worker's own compilation and to the kernels that call it, so the names on both sides agree.
Strings worker_defines(const std::string& worker) {
  return {"-DGEMM_WORKER_SYMBOL=" + worker, "-DGEMM_WORKER_OUTPUT_SYMBOL=" + worker + "_output",
          "-DGEMM_WORKER_INNER_SYMBOL=" + worker + "_inner"};
}

TEST(KernelBuildPlan, GemmFamilyWithOnePairOfRowCounts) {
  const GemmKey key{f16(), GemmWeightLoad::Standard, 64, 64, 0};
  // The two distinct row counts become the small and large halves of one kernel. Three of its four
  // entries are asked for; accumulating 48 rows is not.
  const KernelBuildPlan plan = plan_of(gemms({{key, {init(16), accumulate(16), init(48)}}}));
  // All four entry symbols are defined, the unrequested accumulate-large one included, though it
  // is missing from the exports further down.
  Strings kernel = {"-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch",
                    "-DGEMM_OUTPUT_GROUP=0",
                    "-DGEMM_OUTPUT_GROUP_SHIFT=0",
                    "-DGEMM_SMALL_ROWS=16",
                    "-DGEMM_LARGE_ROWS=48",
                    "-DGEMM_OUTPUT_COLUMNS=64",
                    "-DGEMM_INNER_BLOCK_DIMENSION=64",
                    "-DGEMM_INIT_SMALL_SYMBOL=gemm_f16_init_small_rows_k64_c64_r16_r48",
                    "-DGEMM_INIT_LARGE_SYMBOL=gemm_f16_init_large_rows_k64_c64_r16_r48",
                    "-DGEMM_ACCUMULATE_SMALL_SYMBOL=gemm_f16_accumulate_small_rows_k64_c64_r16_r48",
                    "-DGEMM_ACCUMULATE_LARGE_SYMBOL=gemm_f16_accumulate_large_rows_k64_c64_r16_r48"};
  // Group 0 is spelled packed0 in the worker's name but left out of the kernel's name.
  const Strings worker = worker_defines("gemm_f16_packed0_worker");
  kernel.insert(kernel.end(), worker.begin(), worker.end());
  // Checks the list written here: 11 defines and 3 for the worker. A missing comma would silently
  // join two adjacent literals into one.
  ASSERT_EQ(kernel.size(), 14u);
  Strings worker_only = worker;
  worker_only.insert(worker_only.end(), {"-DGEMM_WORKER_ONLY=1", "-DGEMM_OUTPUT_GROUP=0", "-DGEMM_OUTPUT_GROUP_SHIFT=0"});
  // Dispatch and worker come from the same source as the kernel, chosen by their ONLY defines.
  // They export nothing, so the kernel's entries are the retained ones.
  expect_compilations(plan.compilations,
                      {{"gemm_f16_dispatch",
                        {"-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch"},
                        {},
                        "gemm_f16_amp.S"},
                       {"gemm_f16_packed0_worker", worker_only, {}, "gemm_f16_amp.S"},
                       {"gemm_f16_k64_c64_r16_r48",
                        kernel,
                        {"gemm_f16_init_small_rows_k64_c64_r16_r48", "gemm_f16_init_large_rows_k64_c64_r16_r48",
                         "gemm_f16_accumulate_small_rows_k64_c64_r16_r48"},
                        "gemm_f16_amp.S"}});
  const auto gemm = [&](GemmEntry e) {
    return K{K::Gemm{f16(), GemmWeightLoad::Standard, 64, 64, e.mode, e.rows, 0}};
  };
  // Comparing the whole map also shows that the entry nobody asked for, accumulate with 48 rows,
  // has no mapping.
  EXPECT_EQ(plan.symbols, (std::map<K, std::string>{
                              {gemm(init(16)), "gemm_f16_init_small_rows_k64_c64_r16_r48"},
                              {gemm(accumulate(16)), "gemm_f16_accumulate_small_rows_k64_c64_r16_r48"},
                              {gemm(init(48)), "gemm_f16_init_large_rows_k64_c64_r16_r48"},
                          }));
}

TEST(KernelBuildPlan, GemmRowCountsPairUpAndAnOddOneStandsAlone) {
  const GemmKey key{f16(), GemmWeightLoad::Standard, 64, 64, 0};
  // The entries are given out of order and hold the row counts 16, 32 and 48. Pairing goes upwards
  // over the distinct counts, whatever the mode: 16 with 32, then 48 on its own.
  const KernelBuildPlan plan = plan_of(gemms({{key, {init(48), accumulate(16), init(32), accumulate(48)}}}));
  EXPECT_EQ(names(plan), (Strings{"gemm_f16_dispatch", "gemm_f16_packed0_worker", "gemm_f16_k64_c64_r16_r32",
                                  "gemm_f16_k64_c64_r48_r48"}));
  const KernelCompilation* pair = find(plan, "gemm_f16_k64_c64_r16_r32");
  // Of the pair, 32 is large and was asked for with initialize, and 16 is small and was asked for
  // with accumulate. The initialize entry is listed first although its row count is the larger.
  EXPECT_EQ(pair->symbols, (Strings{"gemm_f16_init_large_rows_k64_c64_r16_r32",
                                    "gemm_f16_accumulate_small_rows_k64_c64_r16_r32"}));
  EXPECT_THAT(pair->defines, ::testing::Not(::testing::Contains("-DGEMM_SINGLE_ROWS=1")));
  // The small entries serve the single row count in both modes.
  const KernelCompilation* single = find(plan, "gemm_f16_k64_c64_r48_r48");
  // A lone row count fills both places in the name, r48_r48, so names keep one pattern.
  EXPECT_EQ(single->symbols, (Strings{"gemm_f16_init_small_rows_k64_c64_r48_r48",
                                      "gemm_f16_accumulate_small_rows_k64_c64_r48_r48"}));
  EXPECT_EQ(single->defines.back(), "-DGEMM_SINGLE_ROWS=1");
  // The large symbols are still defined for a single row count, though the kernel exports none of
  // them.
  EXPECT_THAT(single->defines, ::testing::Contains("-DGEMM_ACCUMULATE_LARGE_SYMBOL=gemm_f16_accumulate_large_rows_k64_c64_r48_r48"));
  // The map must lead to the small entry too, since that is the one exported.
  EXPECT_EQ(plan.symbols.at(K{K::Gemm{f16(), GemmWeightLoad::Standard, 64, 64, GemmKernelMode::Accumulate, 48, 0}}),
            "gemm_f16_accumulate_small_rows_k64_c64_r48_r48");
}

TEST(KernelBuildPlan, GemmDispatchAndWorkerCompilationsAreShared) {
  const auto key = [](layout::Precision p, GemmWeightLoad w, std::uint32_t k, std::uint32_t g) {
    return GemmKey{p, w, k, 64, g};
  };
  // The families cover what may be shared. Four F16 ones load weights the standard way and differ
  // in inner block or group, a fifth is interleaved but has the group of one of those, and F8 and
  // F32 have one each.
  const KernelBuildPlan plan = plan_of(gemms({
      {key(f8(0), GemmWeightLoad::Interleaved, 64, 16), {init(32)}},
      {key(f16(), GemmWeightLoad::Standard, 32, 0), {init(16)}},
      {key(f16(), GemmWeightLoad::Standard, 64, 0), {init(16)}},
      {key(f16(), GemmWeightLoad::Standard, 64, 16), {init(16)}},
      {key(f16(), GemmWeightLoad::Standard, 64, 32), {init(16)}},
      {key(f16(), GemmWeightLoad::Interleaved, 64, 16), {init(16)}},
      {key(f32(), GemmWeightLoad::Standard, 64, 0), {init(16), accumulate(32)}},
  }));
  // A dispatch is made once for a precision and weight load, and a worker once for a precision and
  // group, just ahead of the first kernel that needs it. The interleaved F16 kernel therefore gets
  // its own dispatch but no second packed16 worker. F32 adds a kernel alone. In all that is 3
  // dispatches, 4 workers and 7 kernels.
  EXPECT_EQ(names(plan), (Strings{"gemm_f8_interleaved_dispatch",
                                  "gemm_f8_packed16_worker",
                                  "gemm_f8_interleaved_packed16_k64_c64_r32_r32",
                                  "gemm_f16_dispatch",
                                  "gemm_f16_packed0_worker",
                                  "gemm_f16_k32_c64_r16_r16",
                                  "gemm_f16_k64_c64_r16_r16",
                                  "gemm_f16_packed16_worker",
                                  "gemm_f16_packed16_k64_c64_r16_r16",
                                  "gemm_f16_packed32_worker",
                                  "gemm_f16_packed32_k64_c64_r16_r16",
                                  "gemm_f16_interleaved_dispatch",
                                  "gemm_f16_interleaved_packed16_k64_c64_r16_r16",
                                  "gemm_f32_k64_c64_r16_r32"}));
  // FP8: native in all three kinds, interleaved in dispatch and kernel only.
  EXPECT_EQ(find(plan, "gemm_f8_interleaved_dispatch")->defines,
            (Strings{"-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f8_interleaved_dispatch",
                     "-DGEMM_NATIVE_FP8=1", "-DGEMM_INTERLEAVED_WEIGHTS=1"}));
  Strings f8_worker = worker_defines("gemm_f8_packed16_worker");
  // The worker is told of FP8 but not of interleaving, in keeping with its name, which says
  // nothing of the weight load.
  f8_worker.insert(f8_worker.end(), {"-DGEMM_WORKER_ONLY=1", "-DGEMM_OUTPUT_GROUP=16", "-DGEMM_OUTPUT_GROUP_SHIFT=0",
                                     "-DGEMM_NATIVE_FP8=1"});
  EXPECT_EQ(find(plan, "gemm_f8_packed16_worker")->defines, f8_worker);
  const KernelCompilation* f8_kernel = find(plan, "gemm_f8_interleaved_packed16_k64_c64_r32_r32");
  EXPECT_EQ(f8_kernel->source, "gemm_f16_amp.S");
  // The pieces are ordered differently in the two names: interleaved_packed16 follows f8 in the
  // compilation's name but comes after init_small_rows in the symbol. Its single row count, 32,
  // again uses the small entry.
  EXPECT_EQ(f8_kernel->symbols, (Strings{"gemm_f8_init_small_rows_interleaved_packed16_k64_c64_r32_r32"}));
  EXPECT_THAT(f8_kernel->defines, ::testing::IsSupersetOf({"-DGEMM_NATIVE_FP8=1", "-DGEMM_INTERLEAVED_WEIGHTS=1",
                                                           "-DGEMM_SINGLE_ROWS=1", "-DGEMM_OUTPUT_GROUP=16"}));
  // The interleaving define comes after GEMM_SINGLE_ROWS, which is last when the weights are
  // standard.
  EXPECT_EQ(f8_kernel->defines.back(), "-DGEMM_INTERLEAVED_WEIGHTS=1");

  // The shift takes 16 to the group: 16 << 1 is 32 and 16 << 0 is 16. Group 0 is given shift 0 as
  // well.
  EXPECT_THAT(find(plan, "gemm_f16_packed32_worker")->defines, ::testing::Contains("-DGEMM_OUTPUT_GROUP_SHIFT=1"));
  EXPECT_THAT(find(plan, "gemm_f16_packed16_worker")->defines, ::testing::Contains("-DGEMM_OUTPUT_GROUP_SHIFT=0"));
  EXPECT_THAT(find(plan, "gemm_f16_interleaved_dispatch")->defines,
              ::testing::Contains("-DGEMM_INTERLEAVED_WEIGHTS=1"));
  // The kernel must name the interleaved dispatch but the plain packed16 worker, or it would refer
  // to a worker symbol that this plan does not build.
  EXPECT_THAT(find(plan, "gemm_f16_interleaved_packed16_k64_c64_r16_r16")->defines,
              ::testing::IsSupersetOf({"-DGEMM_INTERLEAVED_WEIGHTS=1",
                                       "-DGEMM_DISPATCH_SYMBOL=gemm_f16_interleaved_dispatch",
                                       "-DGEMM_WORKER_SYMBOL=gemm_f16_packed16_worker"}));
  const KernelCompilation* f32_kernel = find(plan, "gemm_f32_k64_c64_r16_r32");
  EXPECT_EQ(f32_kernel->source, "gemm_f32_64_amp.S");
  // The entries are initialize with 16 rows and accumulate with 32, so the exports are the small
  // one of the first mode and the large one of the second.
  EXPECT_EQ(f32_kernel->symbols, (Strings{"gemm_f32_init_small_rows_k64_c64_r16_r32",
                                          "gemm_f32_accumulate_large_rows_k64_c64_r16_r32"}));
  // The F32 kernel is given dispatch and worker names like the others, although the plan has no
  // separate compilations for them.
  EXPECT_THAT(f32_kernel->defines, ::testing::IsSupersetOf({"-DGEMM_DISPATCH_SYMBOL=gemm_f32_dispatch",
                                                            "-DGEMM_WORKER_SYMBOL=gemm_f32_packed0_worker"}));
  // Standard and interleaved F16 kernels share this worker, so a define that belongs to one weight
  // load or to FP8 must not appear in it.
  for (const std::string define : {"-DGEMM_NATIVE_FP8=1", "-DGEMM_INTERLEAVED_WEIGHTS=1"}) {
    EXPECT_THAT(find(plan, "gemm_f16_packed16_worker")->defines, ::testing::Not(::testing::Contains(define)));
  }
}

TEST(KernelBuildPlan, Fp8Casts) {
  KernelInventory inventory;
  // The pairs are input bytes and output bytes. They set the order of the compilations, 1 to 2
  // before 2 to 1, whereas by name cast_f16_f8 would come first.
  inventory.fp8_casts = {{1, 2}, {2, 1}};
  inventory.symbols = {"cast_f16_f8", "cast_f8_f16"};
  // The symbols are listed beside the pairs, yet a cast is compiled once. Jobs are named by byte
  // sizes, Cast1To2, and the exports by precision. The cast from 2 bytes to 1 takes cast_f8_call.S
  // as its wrapper source with the same kind of defines as worker_call.S.
  expect_compilations(
      plan_of(inventory).compilations,
      {{"cast_f8_f16_worklet", {"-O2", "-DINPUT_BYTES=1", "-DOUTPUT_BYTES=2", "-DCAST_JOB=Cast1To2"}, {}, "cast_f8.wl"},
       {"cast_f8_f16_wrapper",
        {"-DWORKER_CALL_SYMBOL=cast_f8_f16", "-DWORKER_WORKLET_SYMBOL=__runWorklet_Cast1To2", kConversionArguments,
         "-DWORKER_FRAME_BYTES=32"},
        {"cast_f8_f16"},
        "worker_call.S"},
       {"cast_f16_f8_worklet", {"-O2", "-DINPUT_BYTES=2", "-DOUTPUT_BYTES=1", "-DCAST_JOB=Cast2To1"}, {}, "cast_f8.wl"},
       {"cast_f16_f8_wrapper",
        {"-DWORKER_CALL_SYMBOL=cast_f16_f8", "-DWORKER_WORKLET_SYMBOL=__runWorklet_Cast2To1", kConversionArguments,
         "-DWORKER_FRAME_BYTES=32"},
        {"cast_f16_f8"},
        "cast_f8_call.S"},
       {"worker_support", {}, {}, "worker_support.S"}});
  inventory.fp8_casts = {{4, 1}, {1, 1}, {1, 4}};
  // With no symbols at all, the pairs alone must be enough to build the casts.
  inventory.symbols = {};
  const KernelBuildPlan plan = plan_of(inventory);
  EXPECT_EQ(names(plan), (Strings{"cast_f8_f8_worklet", "cast_f8_f8_wrapper", "cast_f8_f32_worklet",
                                  "cast_f8_f32_wrapper", "cast_f32_f8_worklet", "cast_f32_f8_wrapper",
                                  "worker_support"}));
  // Narrowing to one byte does not by itself select the special wrapper: from 4 bytes the general
  // one is used.
  EXPECT_EQ(find(plan, "cast_f32_f8_wrapper")->source, "worker_call.S");
  // Casts have no parameter set in the map; a call reaches them by their fixed names.
  EXPECT_TRUE(plan.symbols.empty());
}

TEST(KernelBuildPlan, UnpacksFromTheTransposedLeftOrderUseTheAssemblyRoutine) {
  const UnpackSource transposed_left{UnpackSource::AmpTransposedLeft{}};
  const UnpackSource output{UnpackSource::AmpOutput{}};
  KernelInventory inventory;
  // The two unpacks have the same shape and differ in source order alone, so any difference in how
  // they are built comes from that order.
  inventory.unpacks = {{output, 64, 64, 16, 16}, {transposed_left, 64, 64, 16, 16}};
  // Both routes start with the same four shape defines, and what follows them differs.
  const Strings dims = {"-DUNPACK_LOGICAL_ROWS=64", "-DUNPACK_PHYSICAL_ROWS=64", "-DUNPACK_LOGICAL_COLUMNS=16",
                        "-DUNPACK_PHYSICAL_COLUMNS=16"};
  Strings worklet = dims;
  worklet.insert(worklet.end(), {"-O2", "-DUNPACK_SOURCE_ORDER=0", "-DUNPACK_ROW_BLOCK=16", "-DUNPACK_COLUMN_BLOCK=16",
                                 "-DUNPACK_JOB_NAME=UnpackAmpToRowMajorF16_o0_r64_p64_c16_p16"});
  Strings assembly = dims;
  // The assembly routine takes its exported name from this define. The name follows the same
  // pattern as the worker version, with o1 for the order.
  assembly.push_back("-DUNPACK_CALL_SYMBOL=unpack_amp_to_row_major_f16_o1_r64_p64_c16_p16");
  const KernelBuildPlan plan = plan_of(inventory);
  // The first unpack becomes a worklet and a wrapper, the second a single compilation.
  // worker_support is still needed, for the first one.
  expect_compilations(plan.compilations,
                      {{"unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16_worklet", worklet, {}, "unpack_amp_f16.wl"},
                       {"unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16_wrapper",
                        {"-DWORKER_CALL_SYMBOL=unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16",
                         "-DWORKER_WORKLET_SYMBOL=__runWorklet_UnpackAmpToRowMajorF16_o0_r64_p64_c16_p16",
                         kConversionArguments, "-DWORKER_FRAME_BYTES=32"},
                        {"unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16"},
                        "worker_call.S"},
                       {"unpack_transposed_amp_f16_o1_r64_p64_c16_p16",
                        assembly,
                        {"unpack_amp_to_row_major_f16_o1_r64_p64_c16_p16"},
                        "unpack_transposed_amp_f16.S"},
                       {"worker_support", {}, {}, "worker_support.S"}});
  EXPECT_EQ(plan.symbols, (std::map<K, std::string>{
                              {K{K::Unpack{output, 64, 64, 16, 16}}, "unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16"},
                              {K{K::Unpack{transposed_left, 64, 64, 16, 16}},
                               "unpack_amp_to_row_major_f16_o1_r64_p64_c16_p16"}}));
}

TEST(KernelBuildPlan, ConversionSymbolsSpellTheirShapes) {
  KernelInventory inventory;
  const auto left = RearrangeTarget{RearrangeTarget::AmpLeft{}};
  const auto right = RearrangeTarget{RearrangeTarget::AmpTransposedRight{}};
  const auto packed = RearrangeTarget{RearrangeTarget::BlockMajor{32, 16}};
  // The set puts the matrix order before the transposed one, which the begin() and next() lookups
  // below rely on.
  inventory.unpacks = {{UnpackSource{UnpackSource::BlockMajor{matrix(32, 16)}}, 32, 32, 16, 16},
                       {UnpackSource{UnpackSource::BlockMajor{transposed(64, 16)}}, 16, 64, 30, 32}};
  // Three pairs, one for each target, in which a small change of shape moves the conversion from
  // an assembly routine to the worker version: 30 against 31 of 32 columns, 64 against 0 of 64
  // rows, and 32 of 32 against 16 of 64 rows.
  inventory.rearranges = {{left, 64, 64, 30, 32}, {left, 64, 64, 31, 32},  {right, 0, 64, 16, 16},
                          {right, 64, 64, 16, 16}, {packed, 32, 32, 16, 16}, {packed, 16, 64, 16, 16}};
  const KernelBuildPlan plan = plan_of(inventory);
  struct Expected {
    K conversion;
    std::string symbol;
    std::string source;  // of the compilation exporting it
  };
  // The number after o is 0 or 1 for the AMP orders and 2 for a block-major one, with 3 for an
  // unpack from the transposed kind. Block sizes are written b32_16 in unpack names but b32x16 in
  // rearrangement names.
  const Expected expected[] = {
      {K{*inventory.unpacks.begin()}, "unpack_amp_to_row_major_f16_o2_r32_p32_c16_p16_b32_16", "worker_call.S"},
      {K{*std::next(inventory.unpacks.begin())}, "unpack_amp_to_row_major_f16_o3_r16_p64_c30_p32_b64_16",
       "worker_call.S"},
      {K{K::Rearrange{left, 64, 64, 30, 32}}, "rearrange_row_major_to_amp_f16_o0_r64_p64_c30_p32",
       "rearrange_amp_left_f16.S"},
      {K{K::Rearrange{left, 64, 64, 31, 32}}, "rearrange_row_major_to_amp_f16_o0_r64_p64_c31_p32", "worker_call.S"},
      {K{K::Rearrange{right, 0, 64, 16, 16}}, "rearrange_row_major_to_amp_f16_o1_r0_p64_c16_p16", "worker_call.S"},
      {K{K::Rearrange{right, 64, 64, 16, 16}}, "rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16",
       "rearrange_transposed_right_f16.S"},
      {K{K::Rearrange{packed, 32, 32, 16, 16}}, "rearrange_row_major_to_amp_f16_o2_r32_p32_c16_p16_b32x16",
       "rearrange_block_major_f16.S"},
      {K{K::Rearrange{packed, 16, 64, 16, 16}}, "rearrange_row_major_to_amp_f16_o2_r16_p64_c16_p16_b32x16",
       "worker_call.S"},
  };
  // With the sizes equal and the lookups below succeeding, the map can hold nothing beyond the
  // list.
  ASSERT_EQ(plan.symbols.size(), std::size(expected));
  for (const Expected& e : expected) {
    EXPECT_EQ(plan.symbols.at(e.conversion), e.symbol);
    // The exporter is the compilation whose whole symbol list is this one name, so a conversion
    // that shared its compilation with another symbol would not be found.
    const auto exporter = std::ranges::find_if(
        plan.compilations, [&](const KernelCompilation& c) { return c.symbols == Strings{e.symbol}; });
    // Must stop here when nothing was found, since the next line dereferences the iterator.
    ASSERT_NE(exporter, plan.compilations.end()) << e.symbol;
    EXPECT_EQ(exporter->source, e.source) << e.symbol;
  }
  // An assembly conversion has one compilation, which gets its exported name as a define after the
  // four shape defines. The compilation's own name has the order and shape behind the word
  // worklet.
  EXPECT_EQ(find(plan, "rearrange_f16_worklet_o0_r64_p64_c30_p32")->defines,
            (Strings{"-DREARRANGE_LOGICAL_ROWS=64", "-DREARRANGE_PHYSICAL_ROWS=64", "-DREARRANGE_LOGICAL_COLUMNS=30",
                     "-DREARRANGE_PHYSICAL_COLUMNS=32",
                     "-DREARRANGE_CALL_SYMBOL=rearrange_row_major_to_amp_f16_o0_r64_p64_c30_p32"}));
  // The worker version has no call symbol among its defines, as its wrapper exports the name. Zero
  // logical rows are written out as they are, while the physical count stays 64.
  EXPECT_EQ(find(plan, "rearrange_row_major_to_amp_f16_o1_r0_p64_c16_p16_worklet")->defines,
            (Strings{"-DREARRANGE_LOGICAL_ROWS=0", "-DREARRANGE_PHYSICAL_ROWS=64", "-DREARRANGE_LOGICAL_COLUMNS=16",
                     "-DREARRANGE_PHYSICAL_COLUMNS=16", "-O2", "-DREARRANGE_TARGET_ORDER=1",
                     "-DREARRANGE_INNER_DIMENSION=16", "-DREARRANGE_ROW_BLOCK=64", "-DREARRANGE_COLUMN_BLOCK=16",
                     "-DREARRANGE_JOB_NAME=RearrangeRowMajorToAmpF16_o1_r0_p64_c16_p16"}));
  EXPECT_EQ(find(plan, "rearrange_row_major_to_amp_f16_o0_r64_p64_c31_p32_worklet")->source, "rearrange_f16.wl");
  // The blocks of transposed(64, 16) are passed as 64 and 16, not swapped; the source order 3
  // tells the worklet that the layout is transposed.
  EXPECT_THAT(find(plan, "unpack_amp_to_row_major_f16_o3_r16_p64_c30_p32_b64_16_worklet")->defines,
              ::testing::IsSupersetOf({"-DUNPACK_SOURCE_ORDER=3", "-DUNPACK_ROW_BLOCK=64", "-DUNPACK_COLUMN_BLOCK=16"}));
  // Unpacks come before rearrangements, each in set order.
  EXPECT_EQ(plan.compilations.front().name, "unpack_amp_to_row_major_f16_o2_r32_p32_c16_p16_b32_16_worklet");
  // Rearrangements are followed by the support code, which the worker versions among them need.
  EXPECT_EQ(plan.compilations.back().name, "worker_support");
}

low::call::AttentionKernelShape shape(std::uint32_t matrices, std::uint32_t head, std::uint32_t scale_bits) {
  // Query rows, key rows and value dimension are fixed at 64, and the scale is given by its bits
  // so that no decimal rounding enters.
  return {matrices, 64, 64, head, 64, std::bit_cast<float>(scale_bits)};
}

TEST(KernelBuildPlan, FlashAttention) {
  KernelInventory inventory;
  inventory.attention = {shape(12, 64, 0x3E000000)};
  const KernelBuildPlan plan = plan_of(inventory);
  // The name ends in the scale's bits in hexadecimal, so shapes that differ in scale alone get
  // different symbols.
  const std::string symbol = "flash_attention_online_f16_m12_q64_k64_d64_v64_3e000000";
  // Here worker_support comes first, ahead of the attention kernels, where the conversions have it
  // last. The worklet receives the scale in decimal, 0.125, though the names carry its bits.
  expect_compilations(
      plan.compilations,
      {{"worker_support", {}, {}, "worker_support.S"},
       {symbol + "_worklet",
        {"-DATTENTION_MATRICES=12", "-DATTENTION_QUERY_ROWS=64", "-DATTENTION_KEY_ROWS=64",
         "-DATTENTION_QUERY_DIMENSION=64", "-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_SCALE=0.125",
         "-DATTENTION_JOB_NAME=FlashAttentionOnlineF16_m12_q64_k64_d64_v64_3e000000"},
        {},
        "flash_attention_online_f16.wl"},
       {symbol + "_wrapper",
        {"-DWORKER_CALL_SYMBOL=" + symbol,
         "-DWORKER_WORKLET_SYMBOL=__runWorklet_FlashAttentionOnlineF16_m12_q64_k64_d64_v64_3e000000",
         "-DWORKER_ARGUMENTS=$m3,$m4,$m5,$m2", "-DWORKER_FRAME_BYTES=16"},
        {symbol},
        "worker_call.S"}});
  EXPECT_EQ(plan.symbols, (std::map<K, std::string>{{K{K::FlashAttention{shape(12, 64, 0x3E000000)}}, symbol}}));

  // The scale is the shortest positional decimal of the 32-bit float.
  struct Scale {
    std::uint32_t bits;
    std::string text;
  };
  // The values cover a whole number without a decimal point, a negative one, and sizes at which a
  // general float format could turn to an exponent: 0x3A800000 is 2 to the power -10 and
  // 0x4B000000 is 2 to the power 23. For 0x3DF15BF0, eight digits are enough to read back the same
  // float.
  const Scale scales[] = {{0x3F800000, "1"},          {0x3A800000, "0.0009765625"}, {0x3DCCCCCD, "0.1"},
                          {0x3E000000, "0.125"},      {0x4B000000, "8388608"},      {0xBF000000, "-0.5"},
                          {0x3DF15BF0, "0.11785114"}};
  for (const Scale& s : scales) {
    KernelInventory one;
    one.attention = {shape(1, 64, s.bits)};
    const KernelBuildPlan scaled = plan_of(one);
    // Guards the indexing below: support, worklet and wrapper are the three, and the worklet is at
    // index 1.
    ASSERT_EQ(scaled.compilations.size(), 3u);
    // Index 5 is the scale, after the three row and matrix counts and the two dimensions, so a new
    // define ahead of it would shift this check.
    EXPECT_EQ(scaled.compilations[1].defines[5], "-DATTENTION_SCALE=" + s.text);
  }
}

TEST(KernelBuildPlan, SoftmaxAndMergeBlocks) {
  KernelInventory inventory;
  // A softmax is a full block when its columns equal the padded width, as in 64 of 64 and 128 of
  // 128. The other two, 100 and 120 of 128, are tails. The merges go in F32 first to show that the
  // order comes from the set.
  inventory.attention_kernels = {K{K::AttentionSoftmax{64, 64, 64}},  K{K::AttentionSoftmax{64, 100, 128}},
                                 K{K::AttentionSoftmax{64, 120, 128}}, K{K::AttentionSoftmax{72, 128, 128}},
                                 K{K::AttentionMerge{64, 64, 128, f32()}}, K{K::AttentionMerge{64, 64, 128, f16()}}};
  const KernelBuildPlan plan = plan_of(inventory);
  // The scale follows from the head dimension: 1 / sqrt(64) is 0.125, or 0x3e000000. Five kernels
  // come from six parameter sets. In the merges, out16 and out32 tell the output precision, while
  // the _f16 at the end of the symbol stays for both.
  expect_compilations(
      plan.compilations,
      {{"worker_support", {}, {}, "worker_support.S"},
       {"attention_softmax_d64_p64_full",
        {"-DATTENTION_HEAD_DIMENSION=64", "-DATTENTION_FULL_BLOCK=1", "-DATTENTION_KEY_BLOCK_COLUMNS=64",
         "-DATTENTION_SCALE_BITS=0x3e000000", "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p64_full_f16"},
        {"attention_softmax_d64_p64_full_f16"},
        "attention_softmax_f16.S"},
       {"attention_softmax_d64_p128_tail",
        {"-DATTENTION_HEAD_DIMENSION=64", "-DATTENTION_FULL_BLOCK=0", "-DATTENTION_KEY_BLOCK_COLUMNS=128",
         "-DATTENTION_SCALE_BITS=0x3e000000", "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p128_tail_f16"},
        {"attention_softmax_d64_p128_tail_f16"},
        "attention_softmax_f16.S"},
       // 1 / sqrt(72) in 32-bit float arithmetic; narrowing a 64-bit result gives 0x3df15bef.
       {"attention_softmax_d72_p128_full",
        {"-DATTENTION_HEAD_DIMENSION=72", "-DATTENTION_FULL_BLOCK=1", "-DATTENTION_KEY_BLOCK_COLUMNS=128",
         "-DATTENTION_SCALE_BITS=0x3df15bf0", "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d72_p128_full_f16"},
        {"attention_softmax_d72_p128_full_f16"},
        "attention_softmax_f16.S"},
       {"attention_merge_v64_p64_k128_out16",
        {"-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_PADDED_VALUE_DIMENSION=64", "-DATTENTION_KEY_BLOCK_COLUMNS=128",
         "-DATTENTION_MERGE_SYMBOL=attention_merge_v64_p64_k128_out16_f16", "-DATTENTION_MERGE_OUTPUT_F16=1"},
        {"attention_merge_v64_p64_k128_out16_f16"},
        "attention_merge_f16.S"},
       {"attention_merge_v64_p64_k128_out32",
        {"-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_PADDED_VALUE_DIMENSION=64", "-DATTENTION_KEY_BLOCK_COLUMNS=128",
         "-DATTENTION_MERGE_SYMBOL=attention_merge_v64_p64_k128_out32_f16", "-DATTENTION_MERGE_OUTPUT_F16=0"},
        {"attention_merge_v64_p64_k128_out32_f16"},
        "attention_merge_f16.S"}});
  // Both tail blocks share one compilation and one symbol.
  EXPECT_EQ(plan.symbols.size(), 6u);
  // The name says tail and not how many columns, so the column count has to reach the kernel as an
  // argument of the call.
  EXPECT_EQ(plan.symbols.at(K{K::AttentionSoftmax{64, 100, 128}}), "attention_softmax_d64_p128_tail_f16");
  EXPECT_EQ(plan.symbols.at(K{K::AttentionSoftmax{64, 120, 128}}), "attention_softmax_d64_p128_tail_f16");
  // Confirms that the route of the arithmetic matters: computing in double and narrowing gives a
  // value one unit in the last place below the expected define.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(1.0 / std::sqrt(72.0))), 0x3df15befu);
}

TEST(KernelBuildPlan, AnFp8MergeFailsTheWholePlan) {
  // The other needs in the inventory can be built on their own, so the failure comes from the
  // merge and shows that no partial plan is returned.
  KernelInventory inventory = with_symbols({"add_f16", "gelu_f8"});
  inventory.gemms = {{GemmKey{f16(), GemmWeightLoad::Standard, 64, 64, 0}, {init(16)}}};
  inventory.attention_kernels = {K{K::AttentionSoftmax{64, 64, 64}}, K{K::AttentionMerge{64, 64, 128, f8(0)}}};
  const auto plan = KernelBuildPlan::from_inventory(inventory);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), (KernelAbiError{KernelAbiError::RequirementMismatch{}}));
  // The set can hold any kernel specialisation, so the type system does not keep a conversion out
  // and the plan must refuse it. The assignment replaces the FP8 merge, leaving the rearrangement
  // as the sole cause.
  inventory.attention_kernels = {K{K::Rearrange{RearrangeTarget{RearrangeTarget::AmpLeft{}}, 64, 64, 16, 16}}};
  EXPECT_FALSE(KernelBuildPlan::from_inventory(inventory));
}

TEST(KernelBuildPlan, CallsFindTheCollectedSymbols) {
  // The order matters: run i is checked against expected[i] below.
  const std::vector<lg::KernelRun> runs = {
      // FP8 scales fold into one family; the scale is the argument word.
      gemm_run(gemm_spec(f8(-3)), 16),
      gemm_run(gemm_spec(f8(4)), 16),
      // 10 of 64 rows into the transposed right order: recorded as 0 rows.
      rearrange_run(row_major(), amp(AmpOrder::TransposedRight), padded({{10, 64}, {16, 16}})),
      rearrange_run(row_major(), amp(AmpOrder::Left), padded({{10, 64}, {30, 32}})),
      softmax_run(64, 100, 128),
      cast_run(f16(), f8(1)),
      fill_zero_run(96),
  };
  std::vector<low::TileWork> work;
  // The work items refer to the runs by index, and all of them go on one tile.
  for (std::uint32_t i = 0; i < runs.size(); ++i) work.push_back(kernel_work(i));
  const low::LowProgram program = program_of(runs, {work});
  KernelInventory inventory;
  // The inventory is collected from the program instead of being written by hand, so the symbols
  // the plan builds and those a call looks up must agree for the same run.
  ASSERT_TRUE(inventory.collect(program, program.tiles[0]));
  const KernelBuildPlan plan = plan_of(inventory);

  const std::string gemm = "gemm_f8_init_small_rows_k64_c64_r16_r16";
  // The two GEMMs share a symbol and differ in the word, which is twice the scale: -3 gives -6, or
  // 0xFFFFFFFA in two's complement, and 4 gives 8. Words also carry what a symbol leaves out: the
  // first rearrangement is named r0 but is passed its 10 rows, and the softmax tail is passed its
  // 100 columns.
  const KernelCall expected[] = {
      {gemm, {0xFFFFFFFA}},
      {gemm, {8}},
      {"rearrange_row_major_to_amp_f16_o1_r0_p64_c16_p16", {10, 64, 1, 16, 16, 1}},
      {"rearrange_row_major_to_amp_f16_o0_r10_p64_c30_p32", {10, 64, 0, 30, 32, 1}},
      {"attention_softmax_d64_p128_tail_f16", {64, 100, 0}},
      {"cast_f16_f8", {256, 0, 1, 0, 256, 0}},
      {"fill_zero_u64", {2, 0}},
  };
  const std::vector<std::string> retained = plan.retained_symbols();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto call = plan.call(runs[i]);
    ASSERT_TRUE(call) << i << ": " << call.error().message();
    EXPECT_EQ(debug_string(*call), debug_string(expected[i])) << i;
    // No compilation exports the zero fill, so it cannot be among the symbols to retain.
    if (call->symbol != "fill_zero_u64") {
      EXPECT_THAT(retained, ::testing::Contains(call->symbol));
    }
  }

  // A GEMM of a row count the inventory never saw.
  EXPECT_EQ(error_of(plan.call(gemm_run(gemm_spec(f8(0)), 32))), (KernelAbiError{KernelAbiError::RequirementMismatch{}}));
  // Fixed kernels never consult the symbol map: an empty plan answers them.
  const KernelBuildPlan empty;
  // 104 elements are 13 groups of 8, which is 6 times 2 with 1 over, hence the words 2 and 1. The
  // 96 elements above divide evenly and give 2 and 0.
  EXPECT_EQ(empty.call(fill_zero_run(104)), (KernelCall{"fill_zero_u64", {2, 1}}));
  EXPECT_EQ(empty.call(cast_run(f32(), f16())), (KernelCall{"cast_f32_f16", {256}}));
  // A cast without a kernel is an error that names the run, not a call to a symbol that does not
  // exist.
  EXPECT_EQ(error_of(empty.call(cast_run(f16(), f16()))).message(),
            "kernel Cast { from: F16, to: F16 } has no device implementation");
  // 100 leaves a remainder of 4, and the count is refused instead of being rounded.
  EXPECT_EQ(error_of(empty.call(fill_zero_run(100))).message(),
            "kernel fill_zero_u64 requires an element count divisible by 8, got 100");
}

}  // namespace

}  // namespace kernel_plan_test
