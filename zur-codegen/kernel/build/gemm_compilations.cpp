// The GEMM step of the build plan. One assembly source per multiply
// precision serves three kinds of compilation: the dispatch routine shared by
// a precision and weight load, the worker routines shared by a precision and
// output group, and kernel compilations exporting the entries of up to two
// row counts in both modes. F32 GEMMs have only kernel compilations.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"

namespace zur_codegen::kernel::build {
namespace {

namespace layout = mid::layout;
using mid::op::GemmKernelMode;
using specialization::GemmEntry;
using specialization::KernelSpecialization;

// The table is indexed by the position of the held alternative, so its names have to follow the
// order in which the precision variant declares its types.
std::string_view precision_name(const layout::Precision& p) {
  static constexpr std::string_view kNames[] = {"f8", "f16", "f32"};
  return kNames[p.value.index()];
}

// Names are unique within a plan, so finding the name is enough to know that a shared compilation
// was already added by an earlier GEMM family.
bool has_compilation(const std::vector<KernelCompilation>& compilations, const std::string& name) {
  return std::ranges::any_of(compilations, [&](const KernelCompilation& c) { return c.name == name; });
}

// The four entries of one kernel compilation, in this order.
struct Entry {
  // Initialize and Accumulate entries are separate symbols, even for the same row count.
  GemmKernelMode mode;
  // Selects the larger row count of a pair; for a single row count both sizes are equal.
  bool large;
};
// The order is fixed by add_gemm, which hands names[0] to names[3] to the four symbol defines by
// position. Reordering this table would swap the entries without any error here.
constexpr Entry kEntries[] = {{GemmKernelMode::Initialize, false},
                              {GemmKernelMode::Initialize, true},
                              {GemmKernelMode::Accumulate, false},
                              {GemmKernelMode::Accumulate, true}};

}  // namespace

// Shared routines are added first and only once, then one kernel compilation for each pair of row
// counts. Every kernel compilation receives the names of the shared routines, so names and defines
// must be derived from the same key fields.
void KernelBuildPlan::add_gemm(const specialization::GemmKey& key, const std::set<GemmEntry>& entries) {
  const std::string_view precision = precision_name(key.multiply);
  const bool fp8 = std::holds_alternative<layout::Precision::F8F143>(key.multiply.value);
  const bool f32 = std::holds_alternative<layout::Precision::F32>(key.multiply.value);
  const bool interleaved = key.weights == mid::op::GemmWeightLoad::Interleaved;
  // F8 and F16 share one source, and GEMM_NATIVE_FP8 selects the F8 form; F32 has its own.
  const std::string source = assembly_source(f32 ? "gemm_f32_64_amp" : "gemm_f16_amp");
  const std::string weights_suffix = interleaved ? "_interleaved" : "";
  const std::string dispatch = fmt::format("gemm_{}{}_dispatch", precision, weights_suffix);
  // Group 0 leaves the "_packed" part out of kernel names, while the worker name below always has
  // it, as in "gemm_f16_packed0_worker".
  const std::string variant =
      key.output_group == 0 ? weights_suffix : fmt::format("{}_packed{}", weights_suffix, key.output_group);
  const std::string worker = fmt::format("gemm_{}_packed{}_worker", precision, key.output_group);
  // Base-2 logarithm of the group counted in units of 16, with smaller groups raised to 16. Groups
  // 0 and 16 give 0, 32 gives 1 and 64 gives 2; a group between powers of two rounds down, so 48
  // also gives 1.
  const int group_shift = std::bit_width(std::max(key.output_group, 16u)) - 1 - 4;
  // Used both to build the worker routines and to refer to them from the kernel compilations,
  // which keeps the three symbols identical on both sides.
  const std::vector<std::string> worker_defines = {fmt::format("-DGEMM_WORKER_SYMBOL={}", worker),
                                                   fmt::format("-DGEMM_WORKER_OUTPUT_SYMBOL={}_output", worker),
                                                   fmt::format("-DGEMM_WORKER_INNER_SYMBOL={}_inner", worker)};

  // Keyed by precision and weight load alone, so families that differ in block sizes, columns or
  // output group reuse it.
  if (!f32 && !has_compilation(compilations, dispatch)) {
    KernelCompilation c{dispatch, {"-DGEMM_DISPATCH_ONLY=1", fmt::format("-DGEMM_DISPATCH_SYMBOL={}", dispatch)}, {}, source};
    if (fp8) c.defines.push_back("-DGEMM_NATIVE_FP8=1");
    if (interleaved) c.defines.push_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
    compilations.push_back(std::move(c));
  }
  // The weight load is not part of the worker's name or defines, so interleaved and plain families
  // with the same output group share one worker.
  if (!f32 && !has_compilation(compilations, worker)) {
    KernelCompilation c{worker, worker_defines, {}, source};
    c.defines.push_back("-DGEMM_WORKER_ONLY=1");
    c.defines.push_back(fmt::format("-DGEMM_OUTPUT_GROUP={}", key.output_group));
    c.defines.push_back(fmt::format("-DGEMM_OUTPUT_GROUP_SHIFT={}", group_shift));
    if (fp8) c.defines.push_back("-DGEMM_NATIVE_FP8=1");
    compilations.push_back(std::move(c));
  }

  // The same row count can occur once per mode, so duplicates are removed before pairing; unique
  // only drops neighbours, hence the sort. Entries for 16, 16, 32 and 48 rows become 16, 32, 48
  // and give the pairs 16/32 and 48/48.
  std::vector<std::uint32_t> rows;
  for (const GemmEntry& e : entries) rows.push_back(e.rows);
  std::ranges::sort(rows);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

  // Row counts in pairs; an odd last one is a single chunk whose small entries
  // serve it in both modes.
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    // True only for the last element of an odd-length list, which also keeps rows[i + 1] in range.
    const bool single = i + 1 == rows.size();
    const std::uint32_t small = rows[i];
    const std::uint32_t large = single ? small : rows[i + 1];
    std::vector<std::string> names;
    std::vector<std::string> needed;
    // All four names are built because the source takes a define for each, but only the entries
    // the program asked for are exported and mapped.
    for (const Entry& entry : kEntries) {
      const std::uint32_t entry_rows = entry.large ? large : small;
      // Both row counts are part of each name, so the small and the large entry of a pair carry
      // the same "_r16_r32" ending and differ in the size word.
      names.push_back(fmt::format("gemm_{}_{}_{}_rows{}_k{}_c{}_r{}_r{}", precision,
                                  entry.mode == GemmKernelMode::Initialize ? "init" : "accumulate",
                                  entry.large ? "large" : "small", variant, key.inner_block, key.output_columns,
                                  small, large));
      // With a single row count the large entries would repeat the small ones and overwrite their
      // symbols in the map, so they are skipped.
      if ((single && entry.large) || !entries.contains(GemmEntry{entry_rows, entry.mode})) continue;
      needed.push_back(names.back());
      // The key holds the row count of this entry, not the pair, because a run is looked up by its
      // own rows.
      symbols[KernelSpecialization{KernelSpecialization::Gemm{key.multiply, key.weights, key.inner_block,
                                                              key.output_columns, entry.mode, entry_rows,
                                                              key.output_group}}] = names.back();
    }

    // The name leaves out mode and size, since one object holds all four entries.
    KernelCompilation c{fmt::format("gemm_{}{}_k{}_c{}_r{}_r{}", precision, variant, key.inner_block,
                                    key.output_columns, small, large),
                        {fmt::format("-DGEMM_DISPATCH_SYMBOL={}", dispatch),
                         fmt::format("-DGEMM_OUTPUT_GROUP={}", key.output_group),
                         fmt::format("-DGEMM_OUTPUT_GROUP_SHIFT={}", group_shift),
                         fmt::format("-DGEMM_SMALL_ROWS={}", small),
                         fmt::format("-DGEMM_LARGE_ROWS={}", large),
                         fmt::format("-DGEMM_OUTPUT_COLUMNS={}", key.output_columns),
                         fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", key.inner_block),
                         fmt::format("-DGEMM_INIT_SMALL_SYMBOL={}", names[0]),
                         fmt::format("-DGEMM_INIT_LARGE_SYMBOL={}", names[1]),
                         fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL={}", names[2]),
                         fmt::format("-DGEMM_ACCUMULATE_LARGE_SYMBOL={}", names[3])},
                        std::move(needed),
                        source};
    if (fp8) c.defines.push_back("-DGEMM_NATIVE_FP8=1");
    c.defines.insert(c.defines.end(), worker_defines.begin(), worker_defines.end());
    // Tells the source that small and large rows are the same.
    if (single) c.defines.push_back("-DGEMM_SINGLE_ROWS=1");
    if (interleaved) c.defines.push_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
    compilations.push_back(std::move(c));
  }
}

}  // namespace zur_codegen::kernel::build
