// Every tile kernel one low-level program needs: the fixed entry symbols the
// call contract names, and each distinct parameter set of the kernels built
// per shape. Filled tile by tile from the work lists; it depends only on the
// set of distinct needs, never on how often or where a kernel runs, and every
// set iterates in the order that fixes the order of the compilations.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string_view>

#include "zur-codegen/kernel/specialization/kernel_run_site.hpp"
#include "zur-codegen/kernel/specialization/kernel_specialization.hpp"
#include "zur-codegen/low/call/attention_kernel_shape.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/low/tile_work.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::specialization {

// The GEMM runs one family of kernel compilations serves.
struct GemmKey {
  mid::layout::Precision multiply;
  mid::op::GemmWeightLoad weights = mid::op::GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  std::uint32_t output_group = 0;
  friend bool operator==(const GemmKey&, const GemmKey&) = default;
  friend auto operator<=>(const GemmKey&, const GemmKey&) = default;
};

// One row count and mode of a GEMM family.
struct GemmEntry {
  std::uint32_t rows = 0;
  mid::op::GemmKernelMode mode = mid::op::GemmKernelMode::Initialize;
  friend bool operator==(const GemmEntry&, const GemmEntry&) = default;
  friend auto operator<=>(const GemmEntry&, const GemmEntry&) = default;
};

// A cast into or out of FP8, by element sizes.
struct Fp8Cast {
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  friend bool operator==(const Fp8Cast&, const Fp8Cast&) = default;
  friend auto operator<=>(const Fp8Cast&, const Fp8Cast&) = default;
};

// A run kernel planning refused: the call check's error and where the run sits.
struct RefusedKernelRun {
  low::call::KernelAbiError error;
  KernelRunSite site;

  friend bool operator==(const RefusedKernelRun&, const RefusedKernelRun&) = default;
};

struct KernelInventory {
  // Static texts of the call contract.
  std::set<std::string_view> symbols;
  std::map<GemmKey, std::set<GemmEntry>> gemms;
  std::set<Fp8Cast> fp8_casts;
  std::set<KernelSpecialization::Rearrange> rearranges;
  std::set<KernelSpecialization::Unpack> unpacks;
  std::set<low::call::AttentionKernelShape> attention;
  // The softmax and merge parameter sets.
  std::set<KernelSpecialization> attention_kernels;

  // Records what the kernel runs of `list` (a work list of `program`, repeat
  // bodies included) need. Stops at the first run that fails its call checks,
  // has no device implementation (`Unavailable`) or no parameter set; what
  // was recorded before stays, and the caller discards the inventory.
  std::expected<void, low::call::KernelAbiError> collect(const low::LowProgram& program,
                                                         const low::TileWorkList& list);
  // `collect` for the work list of tile `tile`, naming the refused run.
  std::expected<void, RefusedKernelRun> collect_tile(const low::LowProgram& program, const low::TileWorkList& list,
                                                     std::uint16_t tile);

  friend bool operator==(const KernelInventory&, const KernelInventory&) = default;
};

void write_debug(zur_common::DebugWriter& w, const GemmKey& key);
void write_debug(zur_common::DebugWriter& w, const GemmEntry& entry);
void write_debug(zur_common::DebugWriter& w, const Fp8Cast& cast);
void write_debug(zur_common::DebugWriter& w, const KernelInventory& inventory);

}  // namespace zur_codegen::kernel::specialization
