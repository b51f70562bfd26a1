/*
 * Tests a plan against a GEMM constraint by narrowing it to a blocked GEMM on a parallel-reduction
 * grid, then comparing the grid and finally the weight's storage. Any missing piece means no
 * match, and no field is treated as a wildcard.
 */
#include "zur-codegen/mid/candidates/gemm_constraint_match.hpp"

#include <variant>

namespace zur_codegen::mid::candidates {

bool plan_matches_gemm_constraint(const op::OperatorPlan& plan, const GemmPlanConstraint& constraint) {
  const auto* blocked = std::get_if<op::OperatorDispatch::BlockedGemm>(&plan.dispatch.value);
  if (blocked == nullptr) return false;
  const auto* grid = std::get_if<op::GemmDistribution::ParallelReduction>(&blocked->distribution.value);
  if (grid == nullptr) return false;
  if (blocked->orientation != constraint.orientation || grid->row_partitions != constraint.row_partitions ||
      grid->column_partitions != constraint.column_partitions ||
      grid->inner_partitions != constraint.inner_partitions ||
      grid->result_row_partitions != constraint.result_row_partitions ||
      grid->result_column_partitions != constraint.result_column_partitions ||
      blocked->output_column_block != constraint.output_column_block ||
      grid->reduction_staging != constraint.reduction_staging) {
    return false;
  }
  // The orientation was already found equal to the constraint's, so it settles which input holds
  // the weight. The bound check keeps a plan with too few inputs from being indexed.
  const std::size_t weight = blocked->orientation == op::GemmOrientation::Normal ? 1 : 0;
  if (weight >= plan.requirements.inputs.size()) return false;
  const auto& requirement = plan.requirements.inputs[weight];
  return requirement.format.layout.memory_class == constraint.weight_memory_class &&
         requirement.local_staging == constraint.local_weight_staging;
}

}  // namespace zur_codegen::mid::candidates
