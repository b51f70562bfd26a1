/*
 * Stores a run whole or as one run per matrix, depending on its kernel, rank and output order.
 * append_kernel asks splits_batches first, lets the GEMM splitter fill a list, and passes whatever
 * results to push_run. Operations refer to runs by their index in the builder's list, so stored
 * runs have to keep their positions.
 */
#include "zur-codegen/low/expand/primitive/append_kernel.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "zur-codegen/low/expand/gemm/split_gemm_matrices.hpp"

namespace zur_codegen::low::expand::primitive {
namespace {

namespace layout = mid::layout;

// The matrix unit's left and output orders take a whole batch in one call.
bool splits_batches(const graph::KernelRun& run) {
  if (!std::holds_alternative<mid::op::TileKernelSpec::Gemm>(run.metadata->kernel.value)) return false;
  if (run.output.extents.size() < 3) return false;
  const auto* amp =
      std::get_if<layout::ElementOrder::Amp>(&run.metadata->requirements.output.format.layout.order.value);
  // A null pointer means the order is not an Amp order at all, and such an output is split too.
  return amp == nullptr || (amp->order != layout::AmpOrder::Left && amp->order != layout::AmpOrder::Output);
}

std::expected<void, ExpansionError> push_run(TileGraphBuilder& builder, std::vector<graph::BlockOperation>& operations,
                                             std::uint16_t tile, graph::KernelRun run) {
  // The size before the push becomes the index, so a size of 4294967295 still passes as the last
  // index that fits.
  if (builder.kernel_runs.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  }
  const auto index = static_cast<std::uint32_t>(builder.kernel_runs.size());
  builder.kernel_runs.push_back(std::move(run));
  operations.push_back(graph::BlockOperation{graph::BlockOperation::Kernel{tile, index}});
  return {};
}

}  // namespace

std::expected<void, ExpansionError> append_kernel(TileGraphBuilder& builder,
                                                  std::vector<graph::BlockOperation>& operations, std::uint16_t tile,
                                                  graph::KernelRun run) {
  if (!splits_batches(run)) return push_run(builder, operations, tile, std::move(run));

  // The last two extents are the matrix itself; four output extents leave two batch axes.
  const std::size_t batch_axes = run.output.extents.size() - 2;
  std::vector<std::uint32_t> indices(batch_axes, 0);
  std::vector<graph::KernelRun> matrices;
  if (auto split = gemm::split_gemm_matrices(run, 0, indices, batch_axes, matrices); !split) return split;
  // With fewer than two matrices there is nothing to divide, so the run goes in as it came, with
  // its FLOPs intact.
  if (matrices.size() < 2) return push_run(builder, operations, tile, std::move(run));

  // The matrices have equal shapes, so the batch's FLOPs divide exactly.
  const std::uint64_t count = matrices.size();
  for (graph::KernelRun& matrix : matrices) {
    // A pair of (600, 1200) over 6 matrices becomes (100, 200) on each; a run without FLOPs stays
    // without.
    if (matrix.flops) matrix.flops = std::pair{matrix.flops->first / count, matrix.flops->second / count};
    if (auto pushed = push_run(builder, operations, tile, std::move(matrix)); !pushed) return pushed;
  }
  return {};
}

}  // namespace zur_codegen::low::expand::primitive
