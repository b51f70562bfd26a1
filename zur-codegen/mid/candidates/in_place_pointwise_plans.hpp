// Plans whose result may overwrite their only input: every catalogue template
// that preserves its input layout is re-laid as a linear split of the
// elements over its tile count (and, where the input's element order allows,
// in that order), keeping only the tile counts that split the fewest rows.
#pragma once

#include <vector>

#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::mid::candidates {

// For an operation whose single input has the output's shape; appends each
// plan unless an equal one is listed.
void append_in_place_pointwise_plans(const graph::OperationKind& kind, const layout::TensorType& input,
                                     const graph::TensorShape& output, const PipelineConfig& config,
                                     std::vector<op::OperatorPlan>& plans);

}  // namespace zur_codegen::mid::candidates
