/*
 * Raises F16 attention outputs to the region's F32 in place; an F32 output, or one in any further
 * precision, fails the F16 test and is kept, so a second call changes nothing.
 */
#include "zur-codegen/mid/candidates/attention/attention_output_precision.hpp"

#include <variant>

namespace zur_codegen::mid::candidates::attention {

void widen_attention_outputs(std::vector<op::OperatorPlan>& plans, const layout::Precision& leaving) {
  if (!std::holds_alternative<layout::Precision::F32>(leaving.value)) return;
  for (op::OperatorPlan& plan : plans) {
    if (!std::holds_alternative<op::OperatorDispatch::Attention>(plan.dispatch.value)) continue;
    layout::Precision& output = plan.requirements.output.format.precision;
    if (std::holds_alternative<layout::Precision::F16>(output.value)) output = leaving;
  }
}

}  // namespace zur_codegen::mid::candidates::attention
