/*
 * Walks a tile's work list and files what each kernel run needs into the sets of the inventory. A
 * run is validated first; then either its fixed symbol is recorded, or its parameter set is
 * derived and sorted by kind. Repeat bodies are walked by recursion. The sets drop duplicates, so
 * the same need met on many tiles leaves one entry. A refusal ends the walk and travels up with
 * the site of the run that caused it.
 */
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"

#include <variant>

#include "zur-codegen/kernel/abi/validate_kernel_run.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::kernel::specialization {
namespace {

namespace layout = mid::layout;
using Spec = mid::op::TileKernelSpec;
using low::call::KernelAbiError;
using low::graph::KernelRun;
using Recorded = std::expected<void, KernelAbiError>;

// Casts with an FP8 side are compiled per pair of element sizes.
void record_fp8_cast(KernelInventory& inventory, const Spec::Cast& cast) {
  const bool from_f8 = std::holds_alternative<layout::Precision::F8F143>(cast.from.value);
  const bool to_f8 = std::holds_alternative<layout::Precision::F8F143>(cast.to.value);
  // The FP8 side counts as one byte. A cast from FP8 to F16 records {1, 2}, and one from F16 to
  // FP8 records {2, 1}. A cast between two FP8 formats takes the first branch, and one without an
  // FP8 side adds nothing.
  if (from_f8) {
    inventory.fp8_casts.insert(Fp8Cast{1, cast.to.element_size()});
  } else if (to_f8) {
    inventory.fp8_casts.insert(Fp8Cast{cast.from.element_size(), 1});
  }
}

void record_specialization(KernelInventory& inventory, const KernelSpecialization& specialization) {
  using K = KernelSpecialization;
  if (const auto* g = std::get_if<K::Gemm>(&specialization.value)) {
    // The first run of a family creates its map entry; later ones only add to its set. Two runs
    // that differ just in having 32 and 48 rows end up as one key with two entries.
    inventory.gemms[GemmKey{g->multiply, g->weights, g->inner_block, g->output_columns, g->output_group}].insert(
        GemmEntry{g->rows, g->mode});
  } else if (const auto* a = std::get_if<K::FlashAttention>(&specialization.value)) {
    inventory.attention.insert(a->shape);
  } else if (const auto* r = std::get_if<K::Rearrange>(&specialization.value)) {
    inventory.rearranges.insert(*r);
  } else if (const auto* u = std::get_if<K::Unpack>(&specialization.value)) {
    inventory.unpacks.insert(*u);
  } else {
    // Takes whatever the branches above do not name, so a new kind of specialization lands here
    // without a compile error.
    inventory.attention_kernels.insert(specialization);
  }
}

Recorded record_run(KernelInventory& inventory, const KernelRun& run) {
  const auto abi = abi::validate_kernel_run(run);
  if (!abi) return std::unexpected(abi.error());
  // Tested before the symbol, so a run without a device implementation is refused even if the
  // contract names a symbol for it.
  if (abi->unavailable) return std::unexpected(KernelAbiError{KernelAbiError::Unavailable{run.metadata->kernel}});
  if (abi->symbol) {
    // The set holds views, not copies, so the symbol text must outlive the inventory.
    inventory.symbols.insert(*abi->symbol);
    // Casts need their element sizes as well as the symbol. They are recorded only in this branch,
    // so a cast without a fixed symbol would not reach `fp8_casts`.
    if (const auto* cast = std::get_if<Spec::Cast>(&run.metadata->kernel.value)) record_fp8_cast(inventory, *cast);
    return {};
  }
  const auto specialization = KernelSpecialization::from_run(run);
  if (!specialization) return std::unexpected(specialization.error());
  record_specialization(inventory, *specialization);
  return {};
}

}  // namespace

std::expected<void, KernelAbiError> KernelInventory::collect(const low::LowProgram& program,
                                                             const low::TileWorkList& list) {
  // Tile 0 is only a filler: the number appears solely in the site of a refused run, and that site
  // is dropped here.
  if (auto collected = collect_tile(program, list, 0); !collected) return std::unexpected(collected.error().error);
  return {};
}

std::expected<void, RefusedKernelRun> KernelInventory::collect_tile(const low::LowProgram& program,
                                                                    const low::TileWorkList& list,
                                                                    std::uint16_t tile) {
  ZUR_ASSERT(program.graph != nullptr, "low-level program without its tile graph");
  for (const low::TileWork& work : list.work) {
    if (const auto* kernel = std::get_if<low::TileWork::Kernel>(&work.value)) {
      ZUR_ASSERT(kernel->run < program.graph->kernel_runs.size(), "kernel run index out of range");
      const KernelRun& run = program.graph->kernel_runs[kernel->run];
      if (auto recorded = record_run(*this, run); !recorded) {
        return std::unexpected(RefusedKernelRun{
            .error = std::move(recorded).error(),
            .site = KernelRunSite{.kernel = run.metadata->kernel, .provenance = run.metadata->provenance, .tile = tile}});
      }
    } else if (const auto* repeat = std::get_if<low::TileWork::Repeat>(&work.value)) {
      ZUR_ASSERT(repeat->run < program.repeat_runs.size(), "repeat run index out of range");
      // A body is walked once, however often it repeats, as iterations add no new needs. Nested
      // repeats recurse the same way, so a body must not contain itself. An inner refusal already
      // carries its site and is returned unchanged.
      if (auto recorded = collect_tile(program, program.repeat_runs[repeat->run].body, tile); !recorded) {
        return recorded;
      }
    }
    // Exchanges, on-tile copies and checkpoints call no kernel.
  }
  return {};
}

void write_debug(zur_common::DebugWriter& w, const GemmKey& key) {
  w.record("GemmKey")
      .field("multiply", key.multiply)
      .field("weights", key.weights)
      .field("inner_block", key.inner_block)
      .field("output_columns", key.output_columns)
      .field("output_group", key.output_group)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const GemmEntry& entry) {
  w.tuple().item(entry.rows).item(entry.mode).finish();
}

void write_debug(zur_common::DebugWriter& w, const Fp8Cast& cast) {
  w.tuple().item(cast.input_bytes).item(cast.output_bytes).finish();
}

// The sets and the map iterate in key order, so the text does not depend on the order in which
// runs were recorded.
void write_debug(zur_common::DebugWriter& w, const KernelInventory& inventory) {
  w.record("KernelInventory")
      .field("symbols", inventory.symbols)
      .field("gemms", inventory.gemms)
      .field("fp8_casts", inventory.fp8_casts)
      .field("rearranges", inventory.rearranges)
      .field("unpacks", inventory.unpacks)
      .field("attention", inventory.attention)
      .field("attention_kernels", inventory.attention_kernels)
      .finish();
}

}  // namespace zur_codegen::kernel::specialization
