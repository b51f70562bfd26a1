/*
 * Writes a GEMM plan constraint to a debug writer as one named record, its fields in the struct's
 * declaration order.
 */
#include "zur-codegen/mid/gemm_plan_constraint.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::mid {

// The field list is kept by hand while `operator==` is defaulted: a member added to the struct but
// not here would let two unequal constraints print alike.
void write_debug(zur_common::DebugWriter& w, const GemmPlanConstraint& constraint) {
  // A default constraint has 1 in its five partition fields and 0 in `output_column_block`.
  w.record("GemmPlanConstraint")
      .field("source_operation", constraint.source_operation)
      .field("orientation", constraint.orientation)
      .field("row_partitions", constraint.row_partitions)
      .field("column_partitions", constraint.column_partitions)
      .field("inner_partitions", constraint.inner_partitions)
      .field("result_row_partitions", constraint.result_row_partitions)
      .field("result_column_partitions", constraint.result_column_partitions)
      .field("output_column_block", constraint.output_column_block)
      .field("weight_memory_class", constraint.weight_memory_class)
      .field("reduction_staging", constraint.reduction_staging)
      .field("local_weight_staging", constraint.local_weight_staging)
      .finish();
}

}  // namespace zur_codegen::mid
