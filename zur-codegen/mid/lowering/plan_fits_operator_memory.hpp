// Whether a plan's operands fit one tile's memory: no interleaved operand
// shard above the allocation limit, and the largest standard and interleaved
// shards plus the standard reservation within the configured budget.
#pragma once

#include <span>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::mid::resolved {
class ResolutionMemo;
}

namespace zur_codegen::mid::lowering {

// Only the shapes of `inputs` are read; a layout that does not resolve counts
// as too large.
bool plan_fits_operator_memory(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                               const graph::TensorShape& output, const PipelineConfig& config);
// The same, resolving layouts through `memo` (shared by the checks of one search).
bool plan_fits_operator_memory(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                               const graph::TensorShape& output, const PipelineConfig& config,
                               resolved::ResolutionMemo& memo);

}  // namespace zur_codegen::mid::lowering
