/*
 * Detects output-stationary GEMM plans whose shards stack several batch matrices, and derives the
 * form that separates them. Detection resolves the operand's layout and looks at the shard extents
 * above the rows, then asks the implementation how it copies. The split works on tilings alone: it
 * factors the rows partitions of the left operand and the result into a batch axis and fewer rows
 * partitions. Both tilings must be split by the same batch count, or no plan is returned.
 */
#include "zur-codegen/mid/candidates/batch_split_gemm.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>

#include "zur-codegen/mid/candidates/axis_resolution.hpp"
#include "zur-codegen/mid/implementation/gemm.hpp"
#include "zur-codegen/mid/resolved/resolution_memo.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::candidates {
namespace {

using layout::AxisTiling;
using layout::TensorTiling;

// The one leading axis of `shape` holding more than one matrix, if the rows
// sit right below it and every earlier axis has length 1.
std::optional<std::size_t> batch_axis(const graph::TensorShape& shape) {
  const std::size_t rank = shape.rank();
  if (rank < 3) return std::nullopt;
  const std::size_t batch = rank - 3;
  // For shape [1, 4, 128, 64] the batch axis is 1; [2, 4, 128, 64] has a second axis above length
  // 1 and yields none.
  if (shape.dims[batch] < 2) return std::nullopt;
  for (std::size_t i = 0; i < batch; ++i) {
    if (shape.dims[i] != 1) return std::nullopt;
  }
  return batch;
}

// `tiling` with its rows axis cut into `rows / batches` partitions on the
// same tile stride and a batch axis of `batches` partitions above them;
// false when the tiling already cuts the batch axis or its rows do not divide.
bool split_rows(TensorTiling& tiling, std::size_t rank, std::uint16_t batches) {
  const std::size_t batch = rank - 3;
  if (first_tiling_on(tiling.axes, batch, rank) != nullptr) return false;
  // Strides are read before any change, because they describe the tile order that the split has to
  // reproduce.
  const auto strides = tiling.axis_strides();
  if (!strides) return false;
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    AxisTiling& rows = tiling.axes[i];
    if (resolve_axis(rows.axis, rank) != rank - 2) continue;
    // Zero partitions would pass the remainder test, so the comparison is what rejects them.
    if (rows.partitions < batches || rows.partitions % batches != 0) return false;
    const auto per_batch = static_cast<std::uint16_t>(rows.partitions / batches);
    // With 12 rows partitions on stride 5 and 4 batches, each batch gets 3 partitions and the
    // batch stride is 5 * 3 = 15. Part r of batch b then sits at offset 15b + 5r, where partition
    // 3b + r sat before.
    const auto product = zur_common::checked_mul<std::uint32_t>((*strides)[i], per_batch);
    const auto batch_stride = product ? zur_common::checked_cast<std::uint16_t>(*product) : std::nullopt;
    const auto stride = zur_common::checked_cast<std::uint16_t>((*strides)[i]);
    // Both strides are checked before the first write, so a false return leaves the tiling as it
    // was.
    if (!batch_stride || !stride) return false;
    rows.partitions = per_batch;
    rows.tile_stride = *stride;
    // Appending can reallocate the axes and invalidate `rows`, so it comes after the writes to
    // `rows`, and the loop is left at once.
    tiling.axes.push_back(layout::plain_axis_tiling(layout::from_end(3), batches, 1, layout::Padding::Reject,
                                                    *batch_stride));
    return true;
  }
  return false;
}

const op::OperatorDispatch::BlockedGemm* output_stationary(const op::OperatorPlan& plan) {
  const auto* gemm = std::get_if<op::OperatorDispatch::BlockedGemm>(&plan.dispatch.value);
  if (gemm == nullptr || !std::holds_alternative<op::GemmDistribution::OutputStationary>(gemm->distribution.value)) {
    return nullptr;
  }
  return gemm;
}

}  // namespace

bool copies_stacked_matrices(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                             const graph::TensorShape& output, resolved::ResolutionMemo& memo) {
  const auto* gemm = output_stationary(plan);
  if (gemm == nullptr || inputs.size() != 2 || plan.requirements.inputs.size() != 2) return false;
  // The orientation decides which input is the AMP operand; its format and its shape must be taken
  // from the same index.
  const std::size_t o = gemm->orientation == op::GemmOrientation::Normal ? 0 : 1;
  const layout::TensorFormat& format = plan.requirements.inputs[o].format;
  const graph::TensorShape& shape = inputs[o].shape;
  const std::size_t rank = shape.rank();
  if (rank < 3 || !format.exchange_panel_shape().has_value()) return false;
  const auto& resolved = memo.resolve(format.layout, shape);
  if (!resolved || resolved->axes.size() < rank) return false;
  bool stacked = false;
  // The bound `i + 2 < rank` covers exactly the axes above rows and columns: axes 0 and 1 at rank
  // 4.
  for (std::size_t i = 0; i + 2 < rank; ++i) stacked = stacked || resolved->axes[i].maximum_extent() > 1;
  if (!stacked) return false;
  const auto [types, output_type] = plan.tensor_types(inputs, output);
  // Asked last, once the shard is known to stack matrices; if the implementation gives no answer,
  // the plan counts as not copying by blocks.
  return implementation::output_stationary_copies_inner_blocks(plan, types, output_type).value_or(false);
}

std::optional<op::OperatorPlan> batch_split_gemm(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                                                 const graph::TensorShape& output) {
  const auto* gemm = output_stationary(plan);
  if (gemm == nullptr || gemm->orientation != op::GemmOrientation::Normal) return std::nullopt;
  if (inputs.size() != 2 || plan.requirements.inputs.size() != 2) return std::nullopt;
  const auto batch = batch_axis(inputs[0].shape);
  // The result must have the same rank and batch length, since the one batch index and count are
  // applied to both tilings.
  if (!batch || output.rank() != inputs[0].shape.rank() || output.dims[*batch] != inputs[0].shape.dims[*batch]) {
    return std::nullopt;
  }
  const auto batches = zur_common::checked_cast<std::uint16_t>(inputs[0].shape.dims[*batch]);
  if (!batches) return std::nullopt;

  // Splitting a copy means that a result tiling that fails after the left operand was already
  // split leaves no half-changed plan behind. The right operand's requirement is not touched.
  op::OperatorPlan split = plan;
  const std::size_t rank = output.rank();
  if (!split_rows(split.requirements.inputs[0].format.layout.tiling, rank, *batches)) return std::nullopt;
  if (!split_rows(split.requirements.output.format.layout.tiling, rank, *batches)) return std::nullopt;
  return split;
}

}  // namespace zur_codegen::mid::candidates
