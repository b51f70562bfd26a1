// Turns one graph operation, seen under one output grouping, into the
// concrete plans the search may choose from: plans built directly for the
// operation kind, in-place pointwise plans, then every matching catalogue
// entry fitted to the operation's real operand shapes; each legal plan once,
// filtered by output packing, tile memory and any GEMM plan constraint.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/candidates/demand/grouped_output_layout.hpp"
#include "zur-codegen/mid/candidates/demand/output_demand.hpp"
#include "zur-codegen/mid/candidates/parallel_reduction_candidates.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::mid::candidates {

struct PlanExpansionRequest {
  const graph::Operation& operation;
  // One per operation input, in input order.
  std::span<const layout::TensorType> inputs;
  // One per input: the input is a graph parameter.
  const std::vector<bool>& parameters;
  const graph::TensorShape& output;
  const PipelineConfig& config;
  // Passed on to the parallel-reduction grids.
  bool unconstrained_output = false;
  std::optional<demand::GroupedOutputLayout> grouped_layout;
  // The layouts in which attention consumers read the result directly.
  std::span<const layout::Layout> direct_consumer_layouts;
  // The demands on the result; passed on to the parallel-reduction grids.
  std::span<const demand::OutputDemand> demands;
};

// The plans of a `ParallelGemm` entry: its tile count and the GEMM operator
// it stands for (with any configured precision applied).
using ParallelGemmExpansion =
    std::function<std::vector<op::OperatorPlan>(const op::MidOperator& gemm, std::uint16_t tile_count)>;

// The expansion with the parallel-reduction grids supplied by the caller.
std::vector<op::OperatorPlan> expand_plans(const PlanExpansionRequest& request,
                                           const ParallelGemmExpansion& parallel_gemm);

// The expansion; the cost model only prices the parallel-reduction grids.
template <estimate::cycles::CostModel M>
std::vector<op::OperatorPlan> plans(const PlanExpansionRequest& request, const M& model) {
  return expand_plans(request, [&](const op::MidOperator& gemm, std::uint16_t tile_count) {
    const GemmPlanConstraint* constraint = nullptr;
    for (const auto& c : request.config.gemm_plan_constraints) {
      if (c.source_operation == request.operation.id.index) {
        constraint = &c;
        break;
      }
    }
    return parallel_reduction_candidates(ParallelGemmRequest{.gemm = gemm,
                                                             .tile_count = tile_count,
                                                             .inputs = request.inputs,
                                                             .output = request.output,
                                                             .config = request.config,
                                                             .orientation = op::GemmOrientation::Normal,
                                                             .unconstrained_output = request.unconstrained_output,
                                                             .constraint = constraint,
                                                             .hint = request.grouped_layout,
                                                             .demands = request.demands},
                                         model);
  });
}

}  // namespace zur_codegen::mid::candidates
