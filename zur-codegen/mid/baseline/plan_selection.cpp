/*
 * Filters a candidate list in place: one attention plan is enough to remove the others, survivors
 * keep their order, and a list without any stays unchanged.
 */
#include "zur-codegen/mid/baseline/plan_selection.hpp"

namespace zur_codegen::mid::baseline {

void keep_attention_plans_if_any(std::vector<op::OperatorPlan>& candidates) {
  const auto is_attention = [](const op::OperatorPlan& plan) {
    return std::holds_alternative<op::OperatorDispatch::Attention>(plan.dispatch.value);
  };
  if (std::any_of(candidates.begin(), candidates.end(), is_attention)) {
    std::erase_if(candidates, [&](const op::OperatorPlan& plan) { return !is_attention(plan); });
  }
}

}  // namespace zur_codegen::mid::baseline
