// The planner's request for the legal plans of one graph operation: plan
// expansion once per grouping of the result its consumers ask for, merged
// without repeats, cleared of plans needing forbidden aliasing or transposing
// conversions, pruned to the candidate limit for GEMMs, and given the
// conversion-streaming variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/candidates/candidate_pruning.hpp"
#include "zur-codegen/mid/candidates/demand/grouped_output_layout.hpp"
#include "zur-codegen/mid/candidates/demand/output_demands.hpp"
#include "zur-codegen/mid/candidates/direct_consumer_layouts.hpp"
#include "zur-codegen/mid/candidates/plan_expansion.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/lowering_error.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::mid::candidates::search {

// Per value of the region: how many of its operations read it.
using ValueUses = std::map<graph::ValueId, std::size_t>;

// The search context of one operation; it only borrows, and lives for one
// call of `generate`.
struct CandidateSearch {
  const graph::Operation& operation;
  // The operations of the region after this one, in program order.
  std::span<const graph::Operation> later_operations;
  const ValueUses& value_uses;
  const PipelineConfig& config;
  const demand::OutputDemands& demands;
  // The result may be laid out freely: it is a region output, or its single
  // consumer can take any layout its catalogue template preserves.
  bool unconstrained_output = false;

  CandidateSearch(const graph::Operation& operation, std::span<const graph::Operation> later_operations,
                  bool region_output, const ValueUses& value_uses, const PipelineConfig& config,
                  const demand::OutputDemands& demands);
  // The context only borrows: temporaries would dangle.
  CandidateSearch(const graph::Operation&, std::span<const graph::Operation>, bool, ValueUses&&, const PipelineConfig&,
                  const demand::OutputDemands&) = delete;
  CandidateSearch(const graph::Operation&, std::span<const graph::Operation>, bool, const ValueUses&, PipelineConfig&&,
                  const demand::OutputDemands&) = delete;
  CandidateSearch(const graph::Operation&, std::span<const graph::Operation>, bool, const ValueUses&,
                  const PipelineConfig&, demand::OutputDemands&&) = delete;

  // The operation's plans for these operands (one type, parameter flag and
  // open-layout flag per input) and result shape. The only error is a GEMM
  // with per-batch right operands.
  template <estimate::cycles::CostModel M>
  std::expected<std::vector<op::OperatorPlan>, LoweringError> generate(std::span<const layout::TensorType> inputs,
                                                                       const std::vector<bool>& parameters,
                                                                       const std::vector<bool>& automatic_inputs,
                                                                       const graph::TensorShape& output,
                                                                       const M& model) const;

  // The steps of `generate` that do not price anything.

  // A GEMM whose right operand differs per batch (any dimension but the last
  // two is not 1): `generate` refuses it with `UnsupportedGemmBatching`.
  bool has_per_batch_right_operand(std::span<const layout::TensorType> inputs) const;
  // One entry per group count the consumers ask for, ascending; a single
  // absent entry when none asks.
  std::vector<std::optional<demand::GroupedOutputLayout>> grouped_layouts(const graph::TensorShape& output) const;
  // Appends the expanded plans, keeping output aliases only onto
  // single-use non-parameter inputs and dropping repeated plans.
  void merge(std::vector<op::OperatorPlan> expanded, const std::vector<bool>& parameters,
             std::vector<op::OperatorPlan>& plans) const;
};

// Drops plans that need a transposing conversion of an input whose layout is
// already fixed.
void remove_transposing_plans(std::vector<op::OperatorPlan>& plans, std::span<const layout::TensorType> inputs,
                              const std::vector<bool>& automatic_inputs, ConversionStreamingPolicy streaming);

// Each plan as it is and/or with every input materialised completely, by the
// streaming policy and by whether an input's conversion cannot be streamed.
std::vector<op::OperatorPlan> with_streaming_variants(const std::vector<op::OperatorPlan>& plans,
                                                      std::span<const layout::TensorType> inputs,
                                                      ConversionStreamingPolicy streaming);

template <estimate::cycles::CostModel M>
std::expected<std::vector<op::OperatorPlan>, LoweringError> CandidateSearch::generate(
    std::span<const layout::TensorType> inputs, const std::vector<bool>& parameters,
    const std::vector<bool>& automatic_inputs, const graph::TensorShape& output, const M& model) const {
  if (has_per_batch_right_operand(inputs)) {
    return std::unexpected(LoweringError{LoweringError::UnsupportedGemmBatching{operation.id}});
  }
  ZUR_ASSERT(!operation.results.empty(), "a searched operation has a result");
  const graph::ValueId result = operation.results[0];
  const auto result_demands = demands.of(result);
  const auto direct = direct_consumer_layouts(later_operations, result, output, config.tile_count);

  std::vector<op::OperatorPlan> plans;
  for (const auto& grouped : grouped_layouts(output)) {
    const PlanExpansionRequest request{.operation = operation,
                                       .inputs = inputs,
                                       .parameters = parameters,
                                       .output = output,
                                       .config = config,
                                       .unconstrained_output = unconstrained_output,
                                       .grouped_layout = grouped,
                                       .direct_consumer_layouts = direct,
                                       .demands = result_demands};
    merge(candidates::plans(request, model), parameters, plans);
  }
  remove_transposing_plans(plans, inputs, automatic_inputs, config.conversion_streaming);
  if (std::holds_alternative<graph::GemmOptions>(operation.kind.value)) {
    const auto limit = static_cast<std::size_t>(std::max<std::uint64_t>(config.operator_candidate_limit, 1));
    plans = retain_operator_candidates_for_demands(std::move(plans), inputs, output, model, limit, result_demands,
                                                   config.capacity_baseline);
  }
  return with_streaming_variants(plans, inputs, config.conversion_streaming);
}

}  // namespace zur_codegen::mid::candidates::search
