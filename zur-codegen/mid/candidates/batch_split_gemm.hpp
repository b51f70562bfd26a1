// Output-stationary GEMM plans whose AMP operand stacks several batch
// matrices in one shard, and their batch-split form. Such a plan copies its
// AMP operand one inner block at a time, and expansion cuts those copies at
// panel boundaries one matrix per view: it refuses the stacked ones. The
// batch-split form gives every tile of the plan's row partitions one batch
// matrix and a share of its rows, on the same tiles with the same weights
// and kernels, so that no shard of the operand or of the result holds more
// than one matrix.
#pragma once

#include <optional>
#include <span>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/resolved/resolution_memo.hpp"

namespace zur_codegen::mid::candidates {

// Whether expansion will refuse `plan` over `inputs` and `output`: an
// output-stationary GEMM whose AMP operand (input 0 for `Normal`, 1 for
// `Swapped`) is stored in panels, has a shard whose axes above the rows hold
// more than one element, and is copied one inner block at a time over more
// than one block (its source taken in the required format). Layouts are
// resolved through `memo`.
bool copies_stacked_matrices(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                             const graph::TensorShape& output, resolved::ResolutionMemo& memo);

// For a `Normal` output-stationary GEMM plan over `inputs` (left, right)
// whose left operand's one leading axis above its rows holds B > 1 matrices
// (any earlier axes of length 1) and whose row partitions R are a multiple
// of B, the plan with the left operand's and the result's rows cut into
// R / B partitions and a batch axis of B partitions above them, on the same
// tiles in the same order; none otherwise.
std::optional<op::OperatorPlan> batch_split_gemm(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                                                 const graph::TensorShape& output);

}  // namespace zur_codegen::mid::candidates
