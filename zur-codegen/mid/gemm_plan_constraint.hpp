// A user's constraint on the plan of one GEMM operation: only blocked GEMM
// plans with exactly this parallel-reduction grid, column block, staging and
// weight storage are admitted for it (the weight is input 1 in `Normal` and
// input 0 in `Swapped` orientation).
#pragma once

#include <cstdint>

#include "zur-codegen/mid/layout/memory_class.hpp"
#include "zur-codegen/mid/operator/operator_dispatch.hpp"
#include "zur-codegen/mid/operator/reduction_staging.hpp"
#include "zur-codegen/mid/operator/storage_requirements.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid {

struct GemmPlanConstraint {
  // The number of the graph GEMM operation's id.
  std::uint32_t source_operation = 0;
  op::GemmOrientation orientation = op::GemmOrientation::Normal;
  std::uint16_t row_partitions = 1;
  std::uint16_t column_partitions = 1;
  std::uint16_t inner_partitions = 1;
  std::uint16_t result_row_partitions = 1;
  std::uint16_t result_column_partitions = 1;
  std::uint32_t output_column_block = 0;
  layout::MemoryClass weight_memory_class = layout::MemoryClass::Zur21Standard;
  op::ReductionStaging reduction_staging;
  op::LocalOperandStaging local_weight_staging = op::LocalOperandStaging::Direct;

  friend bool operator==(const GemmPlanConstraint&, const GemmPlanConstraint&) = default;
};

void write_debug(zur_common::DebugWriter& w, const GemmPlanConstraint& constraint);

}  // namespace zur_codegen::mid
