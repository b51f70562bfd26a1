// Whether a plan is the one a user's GEMM plan constraint names: a
// parallel-reduction blocked GEMM with exactly the constrained orientation,
// grid, result split, column block, reduction staging and weight storage.
#pragma once

#include "zur-codegen/mid/gemm_plan_constraint.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::mid::candidates {

// The weight is input 1 for `Normal` and input 0 for `Swapped`; a plan
// without it, an output-stationary GEMM and every other plan never match.
bool plan_matches_gemm_constraint(const op::OperatorPlan& plan, const GemmPlanConstraint& constraint);

}  // namespace zur_codegen::mid::candidates
