/*
 * Deletes clears of left-operand padding in GEMMs whose right operand comes wholly from load-time
 * storage. The pass first computes which storage roots hold load-time data, then which roots serve
 * only as left operands of such GEMMs, and finally tests each padding clear of those roots against
 * the shard's row layout. Each step needs the result of the one before. If anything was deleted,
 * the program is flagged as depending on load-time initialization.
 */
#include "zur-codegen/low/initialization/reuse_finite_padding.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/low/initialization/padding_clears.hpp"
#include "zur-codegen/low/initialization/repeat_bound_storage.hpp"
#include "zur-codegen/low/initialization/root_marks.hpp"
#include "zur-codegen/low/initialization/storage_root.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::low::initialization {

namespace {

using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::op::TileKernelSpec;
using storage::traversal::ByteTraversal;

template <class K>
bool is(const graph::KernelRun& run) {
  return std::holds_alternative<K>(run.metadata->kernel.value);
}

// Only all-F16 programs without attention softmax or merge runs qualify.
bool considered(const graph::TileGraph& tile_graph) {
  // One shard of another precision, or one attention softmax or merge run anywhere in the graph,
  // rules out the whole program, not just the shards concerned.
  const bool all_f16 = std::ranges::all_of(tile_graph.values, [](const graph::BlockValue& value) {
    return std::holds_alternative<Precision::F16>(value.tensor_type.format.precision.value);
  });
  return all_f16 && std::ranges::none_of(tile_graph.kernel_runs, [](const graph::KernelRun& run) {
           return is<TileKernelSpec::AttentionSoftmax>(run) || is<TileKernelSpec::AttentionMerge>(run);
         });
}

// Holds the state of one run over one program: the root table is built once, and row layouts are
// worked out only for shards whose clears reach the last test.
class Pass {
 public:
  explicit Pass(LowProgram& program) : program_(program), graph_(*program.graph), root_(graph_) {}

  void run() {
    const RootMarks load_time = load_time_storage();
    const RootMarks left_operands = finite_padding_operands(load_time);
    const std::size_t removed =
        remove_padding_clears(program_, [&](const graph::KernelRun& run, const TileKernelSpec::FillZero& clear) {
          // Membership is tested on the storage root, but the row test uses the shard the clear
          // names, since the layout comes from that shard's own format and extents. The cheap set
          // lookup comes first and spares most layouts from being built.
          return left_operands.contains(root_(run.output.shard)) && inside_one_row(run.output.shard, clear);
        });
    // Set only when a clear was really deleted, and never reset, so a flag that was already true
    // survives a run that removes nothing.
    if (removed != 0) program_.load_time_initialization = true;
    ZUR_LOG(Info, "zur_codegen::low::initialization",
            "eliminated finite GEMM padding clears using load-time SRAM initialization",
            zur_common::log::field("removed", zur_common::saturating_cast<std::uint32_t>(removed)));
  }

 private:
  // (written root, source root), sorted, duplicates removed: the write map
  // with each written root's sources adjacent.
  using Writes = std::vector<std::pair<graph::BlockValueId, graph::BlockValueId>>;

  // The storage whose contents derive only from parameter data that nothing
  // overwrites at run time: parameters no one writes, closed under copies
  // and exchanges whose every source is such storage.
  RootMarks load_time_storage() const {
    RootMarks roots(root_.shard_count());
    for (const graph::ProgramInput& input : graph_.inputs) {
      // Other inputs do not start as load-time storage; they can join only through the loop below,
      // if all their writes come from such storage.
      if (input.kind != zur_codegen::graph::GraphInputKind::Parameter) continue;
      for (graph::BlockValueId shard : input.shards) roots.insert(root_(shard));
    }
    Writes writes;
    for (const auto& copy : graph_.copies) writes.emplace_back(root_(copy.destination), root_(copy.source));
    for (const graph::ExchangePhase& phase : graph_.exchange_phases) {
      for (const graph::LogicalExchange& exchange : phase.exchanges) {
        const graph::BlockValueId source = root_(exchange.source.shard);
        for (const graph::ShardView& destination : exchange.destinations) {
          writes.emplace_back(root_(destination.shard), source);
        }
      }
    }
    for (const graph::KernelRun& run : graph_.kernel_runs) {
      // Clears are left out of the write map; as entries they would name themselves as source and
      // bar every cleared shard from joining.
      if (is<TileKernelSpec::FillZero>(run)) continue;
      // A kernel's output is its own source, so it never joins.
      for_each_output(run, [&](graph::BlockValueId written) { writes.emplace_back(written, written); });
    }
    // Sorting by written root puts all sources of one root side by side, which the loop below
    // relies on to judge each root in a single sweep.
    std::ranges::sort(writes);
    writes.erase(std::unique(writes.begin(), writes.end()), writes.end());
    // Every written root loses its mark, parameters included, and can regain it only when all its
    // sources qualify.
    for (const auto& [written, source] : writes) roots.erase(written);

    // Repeats until a sweep adds nothing, because a root may be visited before its source has
    // joined. With parameter 0 sent to 5 and 5 copied to 3, the first sweep rejects 3 and adds 5,
    // the second adds 3, and the third changes nothing. Roots are only added here, so the loop
    // ends.
    for (bool grew = true; grew;) {
      grew = false;
      for (auto entry = writes.begin(); entry != writes.end();) {
        const graph::BlockValueId written = entry->first;
        bool all_load_time = true;
        // Must run through the whole group even after a source has failed, since this also moves
        // the iterator to the next written root.
        for (; entry != writes.end() && entry->first == written; ++entry) {
          all_load_time = all_load_time && roots.contains(entry->second);
        }
        if (all_load_time && !roots.contains(written)) {
          roots.insert(written);
          grew = true;
        }
      }
    }
    return roots;
  }

  // The left operands of GEMMs whose right operand is wholly load-time
  // storage, less every storage used in any other way.
  RootMarks finite_padding_operands(const RootMarks& load_time) const {
    // As the two sets are subtracted at the end, a root that is a left operand in one GEMM and
    // anything else in another is dropped, whichever run comes first.
    RootMarks left(root_.shard_count());
    RootMarks used(root_.shard_count());
    const auto add_views = [&](RootMarks& roots, const graph::KernelOperand& operand) {
      for (const graph::ShardView& view : operand.views) roots.insert(root_(view.shard));
    };
    for (const graph::KernelRun& run : graph_.kernel_runs) {
      // The check for empty views is needed because all_of holds for an empty list, which would
      // let a GEMM without right-operand data qualify. A GEMM with more than two operands does not
      // qualify, and all its operands count as used.
      const bool qualifies =
          is<TileKernelSpec::Gemm>(run) && run.operands.size() == 2 && !run.operands[1].views.empty() &&
          std::ranges::all_of(run.operands[1].views,
                              [&](const graph::ShardView& view) { return load_time.contains(root_(view.shard)); });
      if (qualifies) {
        add_views(left, run.operands[0]);
        // The right operand's own clears must stay, because the left padding is harmless only when
        // multiplied by zeros.
        add_views(used, run.operands[1]);
      } else {
        for (const graph::KernelOperand& operand : run.operands) add_views(used, operand);
      }
      // A clear does not count as a use of the storage it zeroes; otherwise no cleared shard could
      // remain in the result.
      if (!is<TileKernelSpec::FillZero>(run)) {
        for_each_output(run, [&](graph::BlockValueId shard) { used.insert(shard); });
      }
    }
    for (const graph::ExchangePhase& phase : graph_.exchange_phases) {
      for (const graph::LogicalExchange& exchange : phase.exchanges) used.insert(root_(exchange.source.shard));
    }
    for (const auto& copy : graph_.copies) used.insert(root_(copy.source));
    for (const graph::ValueBlocks& output : graph_.outputs) {
      for (graph::BlockValueId block : output.blocks) used.insert(root_(block));
    }
    for (graph::BlockValueId bound : repeat_bound_storage(program_)) used.insert(bound);
    left.subtract(used);
    return left;
  }

  // Passes storage roots, not the shard ids in the run, and covers the extra outputs too.
  template <class F>
  void for_each_output(const graph::KernelRun& run, F&& f) const {
    f(root_(run.output.shard));
    for (const graph::ShardView& view : run.extra_outputs) f(root_(view.shard));
  }

  // Whether the cleared range lies inside one contiguous run of the shard's
  // logical elements plus the padding of its row axis.
  bool inside_one_row(graph::BlockValueId shard, const TileKernelSpec::FillZero& clear) {
    // A failed layout is cached as an empty optional, so later clears of the same shard are
    // refused without trying again.
    auto [entry, fresh] = rows_.try_emplace(shard);
    if (fresh) entry->second = row_traversal(graph_.values.at(shard.index));
    if (!entry->second) return false;
    const std::uint64_t begin = clear.offset;
    // The sum is taken in 64 bits, so a range near the top of a narrower field type does not wrap.
    const std::uint64_t end = begin + clear.bytes;
    auto spans = entry->second->spans();
    while (const auto span = spans.next()) {
      // One span must hold the whole range. For a span of bytes 32 to 48, a clear at 40 of 8 bytes
      // fits, while one at 40 of 16 bytes ends at 56 and is kept unless another span holds it.
      if (span->offset <= begin && std::uint64_t{span->offset} + span->length >= end) return true;
    }
    return false;
  }

  // The physical byte traversal of the shard's logical elements plus the
  // padding of its row axis: the last axis for row-major and AMP-left
  // shards, the second-to-last for transposed AMP-left ones. None for other
  // orders, shards without extents, and traversal errors.
  static std::optional<ByteTraversal> row_traversal(const graph::BlockValue& shard) {
    const mid::layout::TensorFormat& format = shard.tensor_type.format;
    const std::size_t n = shard.extents.size();
    // Stays empty for any order not matched below, and then the shard's clears are kept. The size
    // checks keep n - 1 and n - 2 from wrapping.
    std::optional<std::size_t> row_axis;
    if (std::holds_alternative<ElementOrder::RowMajor>(format.layout.order.value) && n >= 1) row_axis = n - 1;
    if (const auto* amp = std::get_if<ElementOrder::Amp>(&format.layout.order.value)) {
      if (amp->order == AmpOrder::Left && n >= 1) row_axis = n - 1;
      if (amp->order == AmpOrder::TransposedLeft && n >= 2) row_axis = n - 2;
    }
    if (!row_axis) return std::nullopt;
    std::vector<ShardExtent> view = shard.extents;
    for (std::size_t i = 0; i < n; ++i) {
      // Trims padding on every axis but the row axis. An F16 row-major shard of 3 by 6 padded to 4
      // by 8 becomes a 3 by 8 view: clearing the end of row 0, bytes 12 to 16, falls inside it,
      // while clearing the padded fourth row, bytes 48 to 64, does not.
      if (i != *row_axis) view[i].physical_end = view[i].logical_end;
    }
    // The storage keeps the untrimmed extents, so the spans carry offsets in the real padded
    // layout, the same terms in which the clear's offset is compared.
    auto traversal = storage::traversal::byte_traversal(storage::ShardStorage{format, shard.extents}, view, true);
    if (!traversal) return std::nullopt;
    return std::move(*traversal);
  }

  // Members initialise in declaration order, so the graph reference must stay ahead of the root
  // table built from it.
  LowProgram& program_;
  const graph::TileGraph& graph_;
  const StorageRoots root_;
  std::map<graph::BlockValueId, std::optional<ByteTraversal>> rows_;
};

}  // namespace

// An unsuitable program returns before the root table is built and before anything is logged.
void reuse_finite_padding(LowProgram& program) {
  if (!considered(*program.graph)) return;
  Pass(program).run();
}

}  // namespace zur_codegen::low::initialization
