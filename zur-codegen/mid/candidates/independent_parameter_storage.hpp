// The variant of a blocked GEMM plan whose block-major parameter operand gets
// a storage grid of its own: the grid of row and column parts that leaves the
// fewest blocks per tile, using as many tiles as possible.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::mid::candidates {

// At most one plan: empty unless the plan is a blocked GEMM with an output
// column block of 64 or more whose input `input` is stored block-major
// (`Matrix`, nonzero row block) and has rank 2 or more.
std::vector<op::OperatorPlan> independent_parameter_storage(const op::OperatorPlan& plan,
                                                            std::span<const layout::TensorType> inputs,
                                                            std::size_t input, const PipelineConfig& config);

}  // namespace zur_codegen::mid::candidates
