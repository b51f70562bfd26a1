// How the tile kernels of one program are built and called: the ordered list
// of compilations (one per distinct need, never one per run) and the symbol
// implementing every parameter set the program needs. Built once from the
// program's inventory, then read concurrently by the tile-lowering workers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zur-codegen/kernel/build/kernel_compilation.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/kernel/specialization/kernel_specialization.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::build {

// What a kernel run calls: the entry symbol and the scalar words after its pointers.
struct KernelCall {
  std::string symbol;
  std::vector<std::uint32_t> words;

  friend bool operator==(const KernelCall&, const KernelCall&) = default;
};

struct KernelBuildPlan {
  // In the order the build compiles and links them. Names are unique and
  // every symbol is exported by exactly one compilation.
  std::vector<KernelCompilation> compilations;
  std::map<specialization::KernelSpecialization, std::string> symbols;

  // Deterministic: equal inventories give equal plans. Fails only with
  // RequirementMismatch for an attention kernel without a device form (an
  // FP8 merge output), which an inventory filled by `collect` never holds.
  static std::expected<KernelBuildPlan, low::call::KernelAbiError> from_inventory(
      specialization::KernelInventory inventory);

  // Appends a worklet compilation ("{job}_worklet" from the worklet source
  // `stem`) and its worker wrapper ("{job}_wrapper", exporting `job`, passing
  // the arguments in `registers`); returns the wrapper, which the caller may
  // still change until the list grows again.
  static KernelCompilation& add_job(std::vector<KernelCompilation>& compilations, std::string_view stem,
                                    std::string_view job, std::string_view worklet, std::vector<std::string> defines,
                                    std::span<const std::uint8_t> registers);

  // The compilations and symbol-map entries of one GEMM family: its shared
  // dispatch and worker compilations unless present, and one kernel
  // compilation per pair of row counts.
  void add_gemm(const specialization::GemmKey& key, const std::set<specialization::GemmEntry>& entries);

  // The symbol and words `run` is called with. The call checks' errors,
  // `Unavailable`, and RequirementMismatch for a parameter set this plan was
  // not built for.
  std::expected<KernelCall, low::call::KernelAbiError> call(const low::graph::KernelRun& run) const;

  // Every compilation's symbols, in plan order: the runtime link keeps them.
  std::vector<std::string> retained_symbols() const;

  friend bool operator==(const KernelBuildPlan&, const KernelBuildPlan&) = default;
};

void write_debug(zur_common::DebugWriter& w, const KernelCall& call);
void write_debug(zur_common::DebugWriter& w, const KernelBuildPlan& plan);

}  // namespace zur_codegen::kernel::build
