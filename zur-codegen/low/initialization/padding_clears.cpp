/*
 * Recognises padding clears and deletes chosen ones from a program's work lists. Work items refer
 * to kernel runs by index, so only the items are removed; the runs stay in the tile graph and the
 * other indices remain valid.
 */
#include "zur-codegen/low/initialization/padding_clears.hpp"

#include <algorithm>
#include <variant>

#include "zur-common/error.hpp"

namespace zur_codegen::low::initialization {

// The result points into the run's metadata, so it must not outlive that metadata.
const mid::op::TileKernelSpec::FillZero* padding_clear(const graph::KernelRun& run) {
  const auto* clear = std::get_if<mid::op::TileKernelSpec::FillZero>(&run.metadata->kernel.value);
  return clear != nullptr && clear->padding_only ? clear : nullptr;
}

std::size_t remove_padding_clears(
    LowProgram& program,
    const std::function<bool(const graph::KernelRun&, const mid::op::TileKernelSpec::FillZero&)>& remove) {
  const graph::TileGraph& tile_graph = *program.graph;
  std::size_t removed = 0;
  const auto clean = [&](TileWorkList& list) {
    // std::remove_if keeps the surviving items in order, which a work list needs as its execution
    // sequence. Items that are not kernels always stay.
    const auto end = std::remove_if(list.work.begin(), list.work.end(), [&](const TileWork& item) {
      const auto* kernel = std::get_if<TileWork::Kernel>(&item.value);
      if (kernel == nullptr) return false;
      ZUR_ASSERT(kernel->run < tile_graph.kernel_runs.size(), "work item names a kernel run outside the tile graph");
      const graph::KernelRun& run = tile_graph.kernel_runs[kernel->run];
      const auto* clear = padding_clear(run);
      return clear != nullptr && remove(run, *clear);
    });
    // Counted before the erase, which invalidates the iterator. The count is of work items, so a
    // run named by two items adds two.
    removed += static_cast<std::size_t>(list.work.end() - end);
    list.work.erase(end, list.work.end());
  };
  for (TileWorkList& list : program.tiles) clean(list);
  for (RepeatRun& run : program.repeat_runs) clean(run.body);
  return removed;
}

}  // namespace zur_codegen::low::initialization
