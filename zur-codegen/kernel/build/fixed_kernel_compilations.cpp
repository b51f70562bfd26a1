// The kernels with fixed entry symbols: worklets behind their own assembly
// wrappers (the layer norms), worklets behind the generic worker wrapper
// (addition, the F32 to F16 cast, the distributed layer-norm apply) and plain
// assembly kernels; then the worker support every worker wrapper calls. The
// zero fill comes with the device runtime and is never compiled here.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "zur-codegen/kernel/build/plan_steps.hpp"

namespace zur_codegen::kernel::build {
namespace {

using Defines = std::vector<std::string>;

// The worklet "{symbol}_worklet" and its own wrapper "{symbol}_wrapper", which exports the symbol.
void add_worklet_pair(std::vector<KernelCompilation>& compilations, std::string_view symbol,
                      std::string_view worklet_stem, Defines worklet_defines, std::string_view wrapper_stem,
                      Defines wrapper_defines) {
  // The worklet lists no exported symbols, so retained_symbols never reports it; only its wrapper
  // does.
  compilations.push_back(
      KernelCompilation{fmt::format("{}_worklet", symbol), std::move(worklet_defines), {}, worklet_source(worklet_stem)});
  // The wrapper source is given no symbol define by this helper, so defines that select a variant
  // have to come from the caller and match those of the worklet.
  compilations.push_back(KernelCompilation{fmt::format("{}_wrapper", symbol),
                                           std::move(wrapper_defines),
                                           {std::string(symbol)},
                                           assembly_source(wrapper_stem)});
}

// The label and the exported symbol are separate parameters because they can differ, as they do
// for the reduction.
void add_plain(std::vector<KernelCompilation>& compilations, std::string_view name, std::string_view stem,
               Defines defines, std::string_view symbol) {
  compilations.push_back(
      KernelCompilation{std::string(name), std::move(defines), {std::string(symbol)}, assembly_source(stem)});
}

// The order is the order of the worklet's arguments, not a set of registers: these become
// "$m3,$m4,$m2,$m5,$m6,$m7". Six arguments take 24 bytes, which add_job rounds up to a 32-byte
// frame.
constexpr std::uint8_t kAddRegisters[] = {3, 4, 2, 5, 6, 7};
// Three arguments take 12 bytes and get a 16-byte frame.
constexpr std::uint8_t kCastRegisters[] = {3, 2, 4};
// Eight arguments fill a 32-byte frame exactly, so a ninth would make it 48.
constexpr std::uint8_t kApplyRegisters[] = {3, 4, 5, 6, 2, 7, 8, 9};

// The fixed kernels whose wrappers or worklets call the worker support.
constexpr std::array<std::string_view, 8> kWorkerKernels = {
    "layer_norm_f16",         "layer_norm_f8",    "add_layer_norm_f16", "layer_norm_moments",
    "add_layer_norm_moments", "layer_norm_apply", "add_f16",            "cast_f32_f16"};

}  // namespace

// The sequence of checks, not the order of the set, decides the order in the plan. A symbol that
// no check names is passed over without an error.
void add_fixed_kernels(KernelBuildPlan& plan, const std::set<std::string_view>& symbols) {
  auto& c = plan.compilations;
  const auto needs = [&](std::string_view symbol) { return symbols.contains(symbol); };
  // The three F16-based layer norms share one worklet source and one wrapper source, and differ
  // only in their defines.
  if (needs("layer_norm_f16")) {
    add_worklet_pair(c, "layer_norm_f16", "elementwise_f16", {"-O2", "-DJOB_LayerNormF16"}, "layer_norm_f16", {});
  }
  // NORM_WITH_ADD goes to both halves, since worklet and wrapper have to be built for the same
  // variant.
  if (needs("add_layer_norm_f16")) {
    add_worklet_pair(c, "add_layer_norm_f16", "elementwise_f16", {"-O2", "-DJOB_LayerNormF16", "-DNORM_WITH_ADD"},
                     "layer_norm_f16", {"-DNORM_WITH_ADD"});
  }
  // NORM_FP8 likewise has to reach both halves.
  if (needs("layer_norm_f8")) {
    add_worklet_pair(c, "layer_norm_f8", "elementwise_f16", {"-O2", "-DJOB_LayerNormF16", "-DNORM_FP8"},
                     "layer_norm_f16", {"-DNORM_FP8"});
  }
  // Uses the same worklet source as the layer norms; the JOB_ define selects which job is built
  // from it.
  if (needs("add_f16")) {
    KernelBuildPlan::add_job(c, "elementwise_f16", "add_f16", "AddF16", {"-O2", "-DJOB_AddF16"}, kAddRegisters);
  }
  // Both F16 GELU kernels come from one assembly source, and GELU_WITH_BIAS tells them apart.
  if (needs("gelu_tanh_approx_f16")) add_plain(c, "gelu_tanh_approx_f16", "gelu_f16", {}, "gelu_tanh_approx_f16");
  if (needs("bias_gelu_f16")) add_plain(c, "bias_gelu_f16", "gelu_f16", {"-DGELU_WITH_BIAS"}, "bias_gelu_f16");
  if (needs("gelu_f8")) add_plain(c, "gelu_f8", "gelu_f8", {}, "gelu_f8");
  // Named after its source, exporting the reduction's entry.
  if (needs("reduce_sum_f16")) add_plain(c, "reduce_add_f16", "reduce_add_f16", {}, "reduce_sum_f16");
  if (needs("cast_f32_f16")) {
    KernelBuildPlan::add_job(c, "cast_f32_f16", "cast_f32_f16", "CastF32ToF16", {"-O2"}, kCastRegisters);
  }
  // The moments kernels and the apply kernel share the distributed worklet source, but only the
  // moments have a wrapper source of their own.
  if (needs("layer_norm_moments")) {
    add_worklet_pair(c, "layer_norm_moments", "layer_norm_distributed", {"-O2", "-DJOB_LayerNormMoments"},
                     "layer_norm_moments", {});
  }
  // NORM_STORE_SUM has to be set in worklet and wrapper together.
  if (needs("add_layer_norm_moments")) {
    add_worklet_pair(c, "add_layer_norm_moments", "layer_norm_distributed",
                     {"-O2", "-DJOB_LayerNormMoments", "-DNORM_STORE_SUM"}, "layer_norm_moments",
                     {"-DNORM_STORE_SUM"});
  }
  // Goes through the generic wrapper, so its argument order comes from kApplyRegisters.
  if (needs("layer_norm_apply")) {
    KernelBuildPlan::add_job(c, "layer_norm_distributed", "layer_norm_apply", "LayerNormApply",
                             {"-O2", "-DJOB_LayerNormApply"}, kApplyRegisters);
  }
}

// Adds the shared routines at most once, however many kernels need them.
void add_worker_support(KernelBuildPlan& plan, const specialization::KernelInventory& inventory) {
  // A new fixed kernel that uses worker support has to be listed in kWorkerKernels too, or a plan
  // holding only that kernel would lack these routines.
  const bool fixed_workers =
      std::ranges::any_of(kWorkerKernels, [&](std::string_view s) { return inventory.symbols.contains(s); });
  // GEMMs are not counted: a plan with only GEMMs and GELU kernels gets no worker support.
  const bool conversions_or_attention = !inventory.fp8_casts.empty() || !inventory.rearranges.empty() ||
                                        !inventory.unpacks.empty() || !inventory.attention.empty() ||
                                        !inventory.attention_kernels.empty();
  if (!fixed_workers && !conversions_or_attention) return;
  // The symbol list is empty, so these routines do not appear among the retained symbols.
  plan.compilations.push_back(KernelCompilation{"worker_support", {}, {}, assembly_source("worker_support")});
}

}  // namespace zur_codegen::kernel::build
