/*
 * Finds storage whose padding no reader looks at and drops its padding clears from the program.
 * One walk over the kernel runs sorts every operand's storage root into candidates or used;
 * outputs, exchange and copy sources, program outputs and repeat bindings then add to used.
 * Candidates minus used is the set whose clears go. Both sets hold storage roots, so a use through
 * one alias protects the clears made through another.
 */
#include "zur-codegen/low/initialization/omit_unread_fp8_input_padding.hpp"

#include <cstdint>
#include <variant>

#include "zur-codegen/low/initialization/padding_clears.hpp"
#include "zur-codegen/low/initialization/repeat_bound_storage.hpp"
#include "zur-codegen/low/initialization/root_marks.hpp"
#include "zur-codegen/low/initialization/storage_root.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::low::initialization {

namespace {

using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::op::TileKernelSpec;

bool is_row_major(const ElementOrder& order) { return std::holds_alternative<ElementOrder::RowMajor>(order.value); }

bool is_amp_left(const ElementOrder& order) {
  const auto* amp = std::get_if<ElementOrder::Amp>(&order.value);
  return amp != nullptr && amp->order == AmpOrder::Left;
}

template <class P>
bool is(const Precision& precision) {
  return std::holds_alternative<P>(precision.value);
}

enum class Reader : std::uint8_t { None, Gelu, Cast };

// Whether the run is a GELU or an F16-to-FP8 cast writing FP8 in an order
// whose kernel skips its operands' padding.
Reader padding_blind_reader(const graph::KernelRun& run) {
  const mid::layout::TensorFormat& output = run.metadata->requirements.output.format;
  // The output precision is tested first because both accepted kernels must write FP8; a GELU with
  // an F16 output therefore never qualifies.
  if (!is<Precision::F8F143>(output.precision)) return Reader::None;
  const auto& kernel = run.metadata->kernel.value;
  if (std::holds_alternative<TileKernelSpec::Gelu>(kernel)) {
    return is_row_major(output.layout.order) || is_amp_left(output.layout.order) ? Reader::Gelu : Reader::None;
  }
  // A cast must match on both ends of its spec as well as on the output order, and unlike GELU it
  // does not qualify with a row-major output.
  if (const auto* cast = std::get_if<TileKernelSpec::Cast>(&kernel)) {
    return is<Precision::F16>(cast->from) && is<Precision::F8F143>(cast->to) && is_amp_left(output.layout.order)
               ? Reader::Cast
               : Reader::None;
  }
  return Reader::None;
}

// Whether `reader` skips the padding of the shard `view` reads: a whole F16
// row-major shard with rows of a multiple of four elements and padding on
// the row axis only (a cast also tolerates padded columns below 2^16).
bool reads_no_padding(Reader reader, const graph::BlockValue& shard, const graph::ShardView& view) {
  // The operand is judged by the shard's own format and extents, not by those of its storage root.
  const mid::layout::TensorFormat& format = shard.tensor_type.format;
  if (!is<Precision::F16>(format.precision) || !is_row_major(format.layout.order)) return false;
  const std::vector<ShardExtent>& extents = shard.extents;
  // A view of part of a shard is refused, as is a shard without extents, which also keeps the
  // index n - 1 below from wrapping.
  if (extents.empty() || view.extents != extents) return false;
  const std::size_t n = extents.size();
  const ShardExtent& last = extents[n - 1];
  // The logical row length counts, not the padded one: a row of 12 elements padded to 16 passes,
  // while 10 padded to 16 fails because 10 % 4 is 2.
  if ((last.logical_end - last.start) % 4 != 0) return false;
  // Covers every axis before the last two. Writing i + 2 < n rather than i < n - 2 keeps the
  // unsigned arithmetic from wrapping when n is 1.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (extents[i].logical_end != extents[i].physical_end) return false;
  }
  if (n < 2) return true;
  const ShardExtent& columns = extents[n - 2];
  if (columns.logical_end == columns.physical_end) return true;
  // The limit applies to the padded column count: 65535 passes and 65536 does not.
  return reader == Reader::Cast && columns.physical_end - columns.start < 0x10000;
}

}  // namespace

// A root may land in both sets, from different runs or from two operands of one run. The order of
// the runs does not matter, because used is subtracted only after every use has been collected.
void omit_unread_fp8_input_padding(LowProgram& program) {
  const graph::TileGraph& tile_graph = *program.graph;
  const StorageRoots root(tile_graph);
  RootMarks candidates(root.shard_count());
  RootMarks used(root.shard_count());
  for (const graph::KernelRun& run : tile_graph.kernel_runs) {
    const Reader reader = padding_blind_reader(run);
    for (const graph::KernelOperand& operand : run.operands) {
      for (const graph::ShardView& view : operand.views) {
        const graph::BlockValueId shard_root = root(view.shard);  // checks the id
        const bool candidate =
            reader != Reader::None && reads_no_padding(reader, tile_graph.values[view.shard.index], view);
        (candidate ? candidates : used).insert(shard_root);
      }
    }
    // A clear's own output must not count as a use, or each clear would protect itself and nothing
    // could be deleted. Other kernels' outputs do count, so only storage that no such kernel
    // writes can lose its clears.
    if (std::holds_alternative<TileKernelSpec::FillZero>(run.metadata->kernel.value)) continue;
    used.insert(root(run.output.shard));
    for (const graph::ShardView& view : run.extra_outputs) used.insert(root(view.shard));
  }
  for (const graph::ExchangePhase& phase : tile_graph.exchange_phases) {
    // Only the sending side is marked here and for copies below; a shard that merely receives data
    // can remain a candidate.
    for (const graph::LogicalExchange& exchange : phase.exchanges) used.insert(root(exchange.source.shard));
  }
  for (const auto& copy : tile_graph.copies) used.insert(root(copy.source));
  for (const graph::ValueBlocks& output : tile_graph.outputs) {
    for (graph::BlockValueId block : output.blocks) used.insert(root(block));
  }
  // These are storage roots already, so they go in without another lookup.
  for (graph::BlockValueId bound : repeat_bound_storage(program)) used.insert(bound);
  candidates.subtract(used);

  const std::size_t removed = remove_padding_clears(
      program, [&](const graph::KernelRun& run, const TileKernelSpec::FillZero&) {
        return candidates.contains(root(run.output.shard));
      });
  ZUR_LOG(Info, "zur_codegen::low::initialization", "eliminated unread FP8 cast input padding clears",
          zur_common::log::field("removed", zur_common::saturating_cast<std::uint32_t>(removed)));
}

}  // namespace zur_codegen::low::initialization
