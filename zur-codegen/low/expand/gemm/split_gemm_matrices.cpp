/*
 * Expands one batched run by recursion, one level per batch axis, until `indices` holds a full
 * coordinate. The deepest level then copies the run, narrows the copy's views to that coordinate
 * and appends it. The levels share `indices` and overwrite it as they go, so what it holds on
 * entry matters only below `depth`. A failure at one level ends the whole walk.
 */
#include "zur-codegen/low/expand/gemm/split_gemm_matrices.hpp"

#include <vector>

#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::gemm {
namespace {

std::unexpected<ExpansionError> invalid_plan() {
  return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
}

// Narrows the leading batch extents of `view` (all but its last two) to the
// trailing entries of `indices`; extents of width 1 broadcast.
std::expected<void, ExpansionError> narrow_batch(graph::ShardView& view, const std::vector<std::uint32_t>& indices) {
  const std::size_t axes = view.extents.size() < 2 ? 0 : view.extents.size() - 2;
  if (indices.size() < axes) return invalid_plan();
  // Lines the view's batch axes up with the last indices: for indices {2, 5} and a view with one
  // batch axis, `skipped` is 1 and that axis takes 5.
  const std::size_t skipped = indices.size() - axes;
  for (std::size_t j = 0; j < axes; ++j) {
    mid::layout::ShardExtent& extent = view.extents[j];
    // The width includes padding. A width-1 extent keeps its own coordinate, even where the index
    // lies outside it.
    if (extent.physical_end - extent.start == 1) continue;
    const std::uint32_t index = indices[skipped + j];
    if (index < extent.start || index >= extent.physical_end) return invalid_plan();
    extent.start = index;
    extent.logical_end = index + 1;
    extent.physical_end = index + 1;
  }
  return {};
}

}  // namespace

std::expected<void, ExpansionError> split_gemm_matrices(const graph::KernelRun& run, std::size_t depth,
                                                        std::vector<std::uint32_t>& indices, std::size_t batch_axes,
                                                        std::vector<graph::KernelRun>& out) {
  ZUR_ASSERT(indices.size() == batch_axes && depth <= batch_axes, "one batch index per batch axis");
  if (depth < batch_axes) {
    if (depth >= run.output.extents.size()) return invalid_plan();
    const mid::layout::ShardExtent& extent = run.output.extents[depth];
    if (extent.logical_end != extent.physical_end) return invalid_plan();
    for (std::uint32_t i = extent.start; i < extent.logical_end; ++i) {
      indices[depth] = i;
      if (auto split = split_gemm_matrices(run, depth + 1, indices, batch_axes, out); !split) return split;
    }
    return {};
  }

  // The narrowing works on a copy because later coordinates still need the full extents of `run`.
  graph::KernelRun matrix = run;
  if (auto narrowed = narrow_batch(matrix.output, indices); !narrowed) return narrowed;
  for (graph::KernelOperand& operand : matrix.operands) {
    for (graph::ShardView& view : operand.views) {
      if (auto narrowed = narrow_batch(view, indices); !narrowed) return narrowed;
    }
  }
  out.push_back(std::move(matrix));
  return {};
}

}  // namespace zur_codegen::low::expand::gemm
