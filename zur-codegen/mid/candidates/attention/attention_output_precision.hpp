// The precision an attention plan writes its result in when that result
// leaves its region in F32: the device has no kernel that widens F16 to F32,
// so an F16 result could not be cast into such an output, while the merge
// kernel can write its F32 accumulator as the result itself.
#pragma once

#include <vector>

#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::mid::candidates::attention {

// With `leaving` F32, every attention plan whose output is F16 writes F32
// instead; any other precision, and plans of other dispatches, stay as they are.
void widen_attention_outputs(std::vector<op::OperatorPlan>& plans, const layout::Precision& leaving);

}  // namespace zur_codegen::mid::candidates::attention
