// The choice among evaluated candidate plans of one operation: drop plans a
// plan of the same operand formats beats on every figure, rank the rest, and
// pick a small diverse set (a capacity-minded plan, the fewest exchange rows,
// one per way of meeting the consumers' demands, one per output format, then
// the best of the rest), each with its best twin that differs only in input
// formats.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/candidates/demand/output_demand.hpp"
#include "zur-codegen/mid/candidates/operator_compatibility.hpp"
#include "zur-codegen/mid/lowering/plan_metrics.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::mid::candidates {

struct EvaluatedPlan {
  const op::OperatorPlan* plan = nullptr;
  lowering::PlanMetrics metrics;
  OperatorCompatibility compatibility;
  // Whether the cost model could implement the plan.
  bool implemented = false;
};

// The retained positions of `evaluated` (in the order of the plans given),
// listed in rank order. A plan without implementation is never taken while
// another plan has one.
std::vector<std::size_t> select_candidates(std::span<const EvaluatedPlan> evaluated, const graph::TensorShape& output,
                                           std::size_t limit, std::span<const demand::OutputDemand> demands,
                                           bool capacity_baseline);

}  // namespace zur_codegen::mid::candidates
