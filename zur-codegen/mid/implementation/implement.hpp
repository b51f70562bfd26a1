// Expands one operator plan, for the operand types it was chosen for, into a
// self-contained program of primitives (copies, tile kernels, sums) carrying
// its own estimates. The result is shared: the memoizing cost model keeps it
// and resolution inlines it into the planned program. A pure function.
#pragma once

#include <memory>
#include <span>

#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::mid::implementation {

// Null when the plan cannot be implemented for these types. The plan must be
// one that `OperatorPlan::supports` accepts for exactly these operands; the
// input count is not checked again.
std::shared_ptr<const MidProgram> implement(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                                            const layout::TensorType& output);

}  // namespace zur_codegen::mid::implementation
