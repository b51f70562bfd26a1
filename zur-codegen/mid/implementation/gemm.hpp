// The GEMM branch of operator implementation. Output-stationary plans compute
// every result block on the tile that owns it, either directly (operands
// already spread like the output rows and columns they feed) or in steps over
// inner blocks accumulated in place; parallel-reduction plans compute partial
// products on a rows x columns x inner grid and sum them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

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

// For an output-stationary GEMM plan over operands of these shapes (only
// `inputs`' shapes are read) and this output: whether the product copies its
// operands from an inner offset other than 0, that is, one inner block at a
// time over more than one block. None for another plan or unmet conditions.
std::optional<bool> output_stationary_copies_inner_blocks(const op::OperatorPlan& plan,
                                                         std::span<const layout::TensorType> inputs,
                                                         const layout::TensorType& output);

// Inputs 0 and 1 are the left and right matrices. None for an operator that
// is not a GEMM or any unmet condition of the chosen strategy (an inner block
// of 0 included).
std::optional<MidValueId> gemm(Builder& builder, const op::OperatorPlan& plan, const layout::TensorType& output);

}  // namespace zur_codegen::mid::implementation
