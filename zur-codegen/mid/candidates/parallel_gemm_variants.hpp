// The plans of the parallel-reduction grids of one GEMM in one orientation,
// before pruning: every grid that fits the tiles and the memory budget is
// estimated in closed form, the estimates no comparable grid beats are kept
// (or, under a plan constraint, exactly the constrained grid), and each kept
// grid becomes plans over its weight memory classes, result splits, tile
// orders, stagings and output packing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/candidates/demand/grouped_output_layout.hpp"
#include "zur-codegen/mid/candidates/demand/output_demand.hpp"
#include "zur-codegen/mid/candidates/parallel_grid_proxy.hpp"
#include "zur-codegen/mid/gemm_plan_constraint.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::mid::candidates {

// What the search of one orientation asks for.
struct ParallelGemmRequest {
  // A `Gemm`; its multiply precision sets the inner block width and element size.
  const op::MidOperator& gemm;
  std::uint16_t tile_count = 0;
  std::span<const layout::TensorType> inputs;
  const graph::TensorShape& output;
  const PipelineConfig& config;
  op::GemmOrientation orientation = op::GemmOrientation::Normal;
  // Allows the result to be split again over the inner partitions.
  bool unconstrained_output = false;
  const GemmPlanConstraint* constraint = nullptr;
  std::optional<demand::GroupedOutputLayout> hint;
  std::span<const demand::OutputDemand> demands;
};

struct ParallelGemmVariants {
  std::vector<op::OperatorPlan> plans;
  std::size_t generated_grids = 0;
  std::size_t proxy_frontier_grids = 0;
  std::size_t generated_grouped_variants = 0;
};

// Every grid estimate in enumeration order (inner partitions, then column
// partitions, ungrouped before grouped) that passes the memory budget; empty
// when the request does not qualify.
std::vector<ParallelGridProxy> parallel_grid_proxies(const ParallelGemmRequest& request);

// None when the request does not qualify: not a GEMM, not two inputs, an
// input of rank below 2, or more than 65,535 column or inner blocks.
std::optional<ParallelGemmVariants> parallel_gemm_variants(const ParallelGemmRequest& request);

// Whether an output layout of the plan is split into groups.
bool has_grouped_output(const op::OperatorPlan& plan);

// The DEBUG event "retained parallel GEMM candidates" of one orientation.
void log_retained_parallel_gemm_candidates(op::GemmOrientation orientation, const ParallelGemmVariants& variants,
                                           std::span<const op::OperatorPlan> retained);

}  // namespace zur_codegen::mid::candidates
