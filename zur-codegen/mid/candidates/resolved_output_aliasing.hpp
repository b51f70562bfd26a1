// Which of a plan's permitted output aliases really fit: an input may share
// its storage with the result only when it has the output's shape and is
// stored in exactly the output's precision and layout.
#pragma once

#include <span>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::mid::candidates {

// `Fresh` stays `Fresh`; `MayAliasInputs` keeps, in order, the indices that
// fit (possibly none).
op::OutputAliasing resolved_output_aliasing(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                                            const graph::TensorShape& output);

}  // namespace zur_codegen::mid::candidates
