// The plans a `ParallelGemm` catalogue entry stands for, for one GEMM
// operation: its parallel-reduction grids in the normal orientation, then in
// the swapped one, each list pruned to the candidate limit (or, under a plan
// constraint, cut to exactly the constrained plans).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/mid/candidates/candidate_pruning.hpp"
#include "zur-codegen/mid/candidates/gemm_constraint_match.hpp"
#include "zur-codegen/mid/candidates/parallel_gemm_variants.hpp"

namespace zur_codegen::mid::candidates {

// The plans of one orientation; nothing (and no log event) when the request
// does not qualify.
template <estimate::cycles::CostModel M>
std::vector<op::OperatorPlan> parallel_reduction_candidates_for_orientation(const ParallelGemmRequest& request,
                                                                            const M& model) {
  auto variants = parallel_gemm_variants(request);
  if (!variants) return {};
  std::vector<op::OperatorPlan> retained;
  if (request.constraint != nullptr) {
    for (const auto& plan : variants->plans) {
      if (plan_matches_gemm_constraint(plan, *request.constraint)) retained.push_back(plan);
    }
  } else {
    const auto limit = static_cast<std::size_t>(std::max<std::uint64_t>(request.config.operator_candidate_limit, 1));
    retained = retain_operator_candidates_for_demands(variants->plans, request.inputs, request.output, model, limit,
                                                      request.demands, request.config.capacity_baseline);
  }
  log_retained_parallel_gemm_candidates(request.orientation, *variants, retained);
  return retained;
}

// `Normal` first, then `Swapped`; `request.orientation` is ignored.
template <estimate::cycles::CostModel M>
std::vector<op::OperatorPlan> parallel_reduction_candidates(ParallelGemmRequest request, const M& model) {
  request.orientation = op::GemmOrientation::Normal;
  std::vector<op::OperatorPlan> plans = parallel_reduction_candidates_for_orientation(request, model);
  request.orientation = op::GemmOrientation::Swapped;
  for (auto& plan : parallel_reduction_candidates_for_orientation(request, model)) plans.push_back(std::move(plan));
  return plans;
}

}  // namespace zur_codegen::mid::candidates
