/*
 * Derives a packed-output plan by copying the given plan and editing the copy. Checks on
 * operation, precision, distribution and rank come first, then the four axis tilings are looked
 * up, and only then are padding and output order changed. The orientation decides which input and
 * which matrix axis take the 16-element and which the 64-element padding.
 */
#include "zur-codegen/mid/candidates/packed_gemm_output.hpp"

#include <variant>

#include "zur-codegen/mid/candidates/axis_resolution.hpp"

namespace zur_codegen::mid::candidates {
namespace {

using layout::BlockMajorOrder;
using layout::ElementOrder;
using op::OperatorDispatch;

void pad(layout::AxisTiling& tiling, std::uint32_t multiple) {
  tiling.shard_padding_multiple = multiple;
  tiling.padding = layout::Padding::Zero;
}

}  // namespace

std::optional<op::OperatorPlan> packed_gemm_output(const op::OperatorPlan& plan, const graph::TensorShape& output) {
  const auto* gemm = std::get_if<op::MidOperator::Gemm>(&plan.op.value);
  const auto* blocked = std::get_if<OperatorDispatch::BlockedGemm>(&plan.dispatch.value);
  if (gemm == nullptr || blocked == nullptr || !std::holds_alternative<layout::Precision::F16>(gemm->multiply.value)) {
    return std::nullopt;
  }
  if (const auto* parallel = std::get_if<op::GemmDistribution::ParallelReduction>(&blocked->distribution.value)) {
    // A result split over inner partitions is turned away; only a 1 by 1 split goes on.
    if (parallel->result_row_partitions != 1 || parallel->result_column_partitions != 1) return std::nullopt;
  }
  const std::size_t rank = output.rank();
  if (rank < 2 || plan.requirements.inputs.size() < 2) return std::nullopt;

  const bool normal = blocked->orientation == op::GemmOrientation::Normal;
  const std::size_t stationary = normal ? 0 : 1;
  // For a rank 3 output, the normal orientation gives x = 1 (rows) and y = 2 (columns); the other
  // orientation swaps them.
  const std::size_t x = normal ? rank - 2 : rank - 1;
  const std::size_t y = normal ? rank - 1 : rank - 2;

  op::OperatorPlan packed = plan;
  auto& reqs = packed.requirements;
  // These pointers reach into `packed`, not `plan`, so the edits below leave the caller's plan
  // untouched.
  layout::AxisTiling* a = first_tiling_on(reqs.inputs[stationary].format.layout.tiling.axes, x, rank);
  layout::AxisTiling* b = first_tiling_on(reqs.inputs[1 - stationary].format.layout.tiling.axes, y, rank);
  layout::AxisTiling* ox = first_tiling_on(reqs.output.format.layout.tiling.axes, x, rank);
  layout::AxisTiling* oy = first_tiling_on(reqs.output.format.layout.tiling.axes, y, rank);
  if (a == nullptr || b == nullptr || ox == nullptr || oy == nullptr) return std::nullopt;
  pad(*a, 16);
  pad(*b, 64);
  pad(*ox, 16);
  pad(*oy, 64);
  reqs.output.format.layout.order =
      normal ? ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{64, 16}}}}
             : ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{64, 16}}}};
  return packed;
}

}  // namespace zur_codegen::mid::candidates
