/*
 * Builds the plan from an inventory and answers, for one kernel run, which symbol to call with
 * which scalar words. The build steps append to one list of compilations, and those with
 * parameterized kernels also fill the symbol map. Calls read that map later without changing the
 * plan, so every step has to be finished before the first call.
 */
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"

#include <fmt/format.h>

#include <utility>

#include "zur-codegen/kernel/abi/scalar_values.hpp"
#include "zur-codegen/kernel/abi/validate_kernel_run.hpp"
#include "zur-codegen/kernel/build/plan_steps.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::kernel::build {

using low::call::KernelAbiError;
using specialization::KernelSpecialization;

// The order of the steps is the order of compilation. If attention, the last step, fails, the
// partly built plan is dropped and only the error is returned.
std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_inventory(
    specialization::KernelInventory inventory) {
  KernelBuildPlan plan;
  for (const auto& [key, entries] : inventory.gemms) plan.add_gemm(key, entries);
  add_fixed_kernels(plan, inventory.symbols);
  add_conversions(plan, inventory);
  add_worker_support(plan, inventory);
  if (auto added = add_attention(plan, inventory); !added) return std::unexpected(added.error());
  return plan;
}

// The returned reference is to the last element, so the wrapper must stay the last one appended.
KernelCompilation& KernelBuildPlan::add_job(std::vector<KernelCompilation>& compilations, std::string_view stem,
                                            std::string_view job, std::string_view worklet,
                                            std::vector<std::string> defines,
                                            std::span<const std::uint8_t> registers) {
  compilations.push_back(KernelCompilation{fmt::format("{}_worklet", job), std::move(defines), {}, worklet_source(stem)});
  std::string arguments;
  // Keeps the given order, since position decides which argument a register becomes: 3, 2, 4 gives
  // "$m3,$m2,$m4".
  for (const std::uint8_t r : registers) {
    if (!arguments.empty()) arguments += ',';
    arguments += fmt::format("$m{}", r);
  }
  // Four bytes per argument, in a frame of whole 16-byte units.
  const std::size_t frame = (registers.size() * 4 + 15) / 16 * 16;
  compilations.push_back(KernelCompilation{fmt::format("{}_wrapper", job),
                                           {fmt::format("-DWORKER_CALL_SYMBOL={}", job),
                                            fmt::format("-DWORKER_WORKLET_SYMBOL=__runWorklet_{}", worklet),
                                            fmt::format("-DWORKER_ARGUMENTS={}", arguments),
                                            fmt::format("-DWORKER_FRAME_BYTES={}", frame)},
                                           {std::string(job)},
                                           assembly_source("worker_call")});
  return compilations.back();
}

// Validation comes first because both the symbol and the words depend on its result.
std::expected<KernelCall, KernelAbiError> KernelBuildPlan::call(const low::graph::KernelRun& run) const {
  const auto abi = abi::validate_kernel_run(run);
  if (!abi) return std::unexpected(abi.error());
  if (abi->unavailable) return std::unexpected(KernelAbiError{KernelAbiError::Unavailable{run.metadata->kernel}});
  KernelCall call;
  // A kernel with a fixed symbol skips the map, so this path does not check that the plan compiled
  // it.
  if (abi->symbol) {
    call.symbol = std::string(*abi->symbol);
  } else {
    const auto specialization = KernelSpecialization::from_run(run);
    if (!specialization) return std::unexpected(specialization.error());
    const auto found = symbols.find(*specialization);
    // A run the inventory of this plan never saw.
    if (found == symbols.end()) return std::unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}});
    call.symbol = found->second;
  }
  // Computed only once a symbol is found, so a run unknown to the plan reports the mismatch first.
  auto words = abi::scalar_values(run, *abi);
  if (!words) return std::unexpected(words.error());
  call.words = std::move(*words);
  return call;
}

// Worklets and shared routines list no symbols and so add nothing here.
std::vector<std::string> KernelBuildPlan::retained_symbols() const {
  std::vector<std::string> retained;
  for (const KernelCompilation& compilation : compilations) {
    retained.insert(retained.end(), compilation.symbols.begin(), compilation.symbols.end());
  }
  return retained;
}

void write_debug(zur_common::DebugWriter& w, const KernelCall& call) {
  w.record("KernelCall").field("symbol", call.symbol).field("words", call.words).finish();
}

void write_debug(zur_common::DebugWriter& w, const KernelBuildPlan& plan) {
  w.record("KernelBuildPlan").field("compilations", plan.compilations).field("symbols", plan.symbols).finish();
}

}  // namespace zur_codegen::kernel::build
