// The GEMM branch of operator implementation. Output-stationary plans compute
// every result block on the tile that owns it, either directly (operands
// already spread like the output rows and columns they feed) or in steps over
// inner blocks accumulated in place; parallel-reduction plans compute partial
// products on a rows x columns x inner grid and sum them.
#pragma once

#include <cstddef>
#include <optional>

#include "zur-codegen/mid/implementation/builder.hpp"
#include "zur-codegen/mid/layout/tensor_tiling.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::mid::implementation {

// The tiling an operand of rank `target_rank` takes to follow the output
// grid of `source`: the batch axes and the matrix axis `kept` (renumbered
// `index`) keep their partitions and tile strides, every other matrix axis
// turns into replicas. None for a tiling that does not resolve, a linear or
// out-of-range axis, or strides and replicas beyond 16 bits.
std::optional<layout::TensorTiling> project_grid(const layout::TensorType& source, std::size_t target_rank,
                                                 std::size_t kept, std::size_t index);

// Inputs 0 and 1 are the left and right matrices. None for an operator that
// is not a GEMM or any unmet condition of the chosen strategy (an inner block
// of 0 included).
std::optional<MidValueId> gemm(Builder& builder, const op::OperatorPlan& plan, const layout::TensorType& output);

}  // namespace zur_codegen::mid::implementation
