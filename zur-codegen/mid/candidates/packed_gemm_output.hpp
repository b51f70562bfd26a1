// The variant of an F16 blocked GEMM plan that writes its result in packed
// block-major form (64-row by 16-column blocks, transposed for the normal
// orientation), with the operand and result axes padded to whole blocks.
#pragma once

#include <optional>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::mid::candidates {

// None unless the plan is an F16 blocked GEMM, output-stationary or a
// parallel reduction whose result is not split again, whose operands and
// result tile the two matrix axes of an output of `output`'s rank.
std::optional<op::OperatorPlan> packed_gemm_output(const op::OperatorPlan& plan, const graph::TensorShape& output);

}  // namespace zur_codegen::mid::candidates
