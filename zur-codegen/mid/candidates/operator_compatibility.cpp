#include "zur-codegen/mid/candidates/operator_compatibility.hpp"

#include <variant>

namespace zur_codegen::mid::candidates {

OperatorCompatibility OperatorCompatibility::of(const op::OperatorPlan& plan) {
  OperatorCompatibility c;
  for (const auto& input : plan.requirements.inputs) {
    const auto& format = input.format;
    c.inputs.emplace_back(format.precision, format.layout.order, format.layout.memory_class, input.local_staging);
  }
  const auto& output = plan.requirements.output.format;
  std::vector<OutputAxis> axes;
  for (const auto& a : output.layout.tiling.axes) axes.emplace_back(a.axis, a.padding_groups, a.shard_padding_multiple);
  c.output = Output{output.precision, output.layout.order, output.layout.memory_class, std::move(axes)};
  if (const auto* blocked = std::get_if<op::OperatorDispatch::BlockedGemm>(&plan.dispatch.value)) {
    c.orientation = blocked->orientation;
    if (const auto* grid = std::get_if<op::GemmDistribution::ParallelReduction>(&blocked->distribution.value)) {
      c.inner_partitions = grid->inner_partitions;
      c.reduction_staging = grid->reduction_staging;
      c.result_partitions = std::make_pair(grid->result_row_partitions, grid->result_column_partitions);
    } else {
      c.inner_partitions = 1;
    }
  }
  return c;
}

}  // namespace zur_codegen::mid::candidates
