// Cuts a long list of an operation's candidate plans down to about the
// candidate limit before the planner prices them against their neighbours:
// every plan is implemented and analysed once through the cost model, on the
// shared pool in list order, then chosen among by `select_candidates`.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/candidates/candidate_selection.hpp"
#include "zur-codegen/mid/candidates/demand/output_demand.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::mid::candidates {

// A list no longer than `limit` comes back unchanged and unpriced. Otherwise
// the retained plans in rank order; twins may take the result up to twice
// the limit. The same result for any thread count.
template <estimate::cycles::CostModel M>
std::vector<op::OperatorPlan> retain_operator_candidates_for_demands(std::vector<op::OperatorPlan> plans,
                                                                     std::span<const layout::TensorType> inputs,
                                                                     const graph::TensorShape& output, const M& model,
                                                                     std::size_t limit,
                                                                     std::span<const demand::OutputDemand> demands,
                                                                     bool capacity_baseline) {
  if (plans.size() <= limit) return plans;
  const std::vector<EvaluatedPlan> evaluated = zur_common::parallel_map(plans.size(), [&](std::size_t i) {
    const op::OperatorPlan& plan = plans[i];
    const auto [operand_types, output_type] = plan.tensor_types(inputs, output);
    const auto implementation = model.implementation(plan, operand_types, output_type);
    return EvaluatedPlan{.plan = &plan,
                         .metrics = implementation ? lowering::PlanMetrics::of(*implementation)
                                                   : lowering::PlanMetrics::unimplemented(),
                         .compatibility = OperatorCompatibility::of(plan),
                         .implemented = implementation != nullptr};
  });
  std::vector<op::OperatorPlan> retained;
  for (const std::size_t i : select_candidates(evaluated, output, limit, demands, capacity_baseline)) {
    retained.push_back(std::move(plans[i]));
  }
  return retained;
}

}  // namespace zur_codegen::mid::candidates
