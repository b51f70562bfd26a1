// The tile grids of the two matrix products of a materialized attention: a
// base attention plan becomes one plan per pair of query-key and
// probability-value grids the configuration allows, or none when its FP8
// scales or product setting exclude it.
#pragma once

#include <span>
#include <vector>

#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::mid::candidates::attention {

// A plan of another dispatch comes back alone. `inputs` are query, key and
// value of rank 3; a materialized plan over fewer or smaller ones has no variants.
std::vector<op::OperatorPlan> product_variants(op::OperatorPlan plan, std::span<const layout::TensorType> inputs,
                                               const PipelineConfig& config);

}  // namespace zur_codegen::mid::candidates::attention
