// Plan selection: the region walk and the planning of one operation. Every
// candidate plan (with and, under the capacity baseline, without casting
// narrowing operands early) is priced by a trial into a cost key; the
// smallest key wins and the earlier trial wins a tie. The chosen plan is
// applied and the result normalised.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/mid/baseline/builder.hpp"
#include "zur-codegen/mid/baseline/cheapest_trial.hpp"
#include "zur-codegen/mid/baseline/cost_key.hpp"
#include "zur-codegen/mid/baseline/result_normalisation.hpp"
#include "zur-codegen/mid/baseline/trial_keys.hpp"
#include "zur-codegen/mid/candidates/attention/attention_output_precision.hpp"
#include "zur-codegen/mid/candidates/batch_split_gemm.hpp"
#include "zur-codegen/mid/candidates/search/candidate_search.hpp"
#include "zur-codegen/mid/lowering/apply_selected_plan.hpp"
#include "zur-codegen/mid/lowering/deferred_costs.hpp"
#include "zur-codegen/mid/lowering/operation_graph_inputs.hpp"
#include "zur-codegen/mid/lowering/result_shortfall.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::mid::baseline {

// Attention plans, when an operation has any, leave no room for the others.
void keep_attention_plans_if_any(std::vector<op::OperatorPlan>& candidates);

// Plans the operations in order into one list. A repeat goes to `repeat`, which calls back into
// this method for its body, so nested regions share the builder's state, value map and recipe. The
// first error ends the walk and drops the list, but changes already made to those members remain.
template <estimate::cycles::CostModel M>
std::expected<std::vector<MidOperation>, LoweringError> Builder<M>::region(
    std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs, const ShapeMap& shapes,
    std::span<const layout::Precision> output_precisions) {
  // An appearance among the region's outputs counts as a use too. A value read by one operation
  // and also returned therefore reaches 2 and is not treated as single-use.
  candidates::search::ValueUses uses;
  for (const auto& operation : operations) {
    for (const graph::ValueId value : lowering::operation_graph_inputs(operation, graph)) ++uses[value];
  }
  for (const graph::ValueId value : outputs) ++uses[value];
  const RegionContext context{.outputs = outputs,
                              .output_precisions = output_precisions,
                              .shapes = shapes,
                              .uses = std::move(uses),
                              .demands = candidates::demand::OutputDemands(operations, shapes, config)};

  std::vector<MidOperation> planned;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const graph::Operation& operation = operations[i];
    // The planner also sees the operations that follow this one; for the last operation that span
    // is empty.
    const auto done = std::holds_alternative<graph::Repeat>(operation.kind.value)
                          ? repeat(operation, planned)
                          : plan_operator(operation, operations.subspan(i + 1), context, planned);
    if (!done) return std::unexpected(done.error());
  }
  // Waits until the whole region is planned, when no later operation in it can still claim a
  // deferred cost.
  lowering::restore_unclaimed_deferred_costs(planned);
  return planned;
}

// Settles a plan first, from the recipe or by search, then changes the program: automatic
// parameters get their layout, the plan is expanded, and the result is normalised. Later
// operations find their operands through `value_map`, so operations must be planned after those
// that produce their inputs.
template <estimate::cycles::CostModel M>
std::expected<void, LoweringError> Builder<M>::plan_operator(const graph::Operation& operation,
                                                             std::span<const graph::Operation> later,
                                                             const RegionContext& context,
                                                             std::vector<MidOperation>& operations) {
  ZUR_ASSERT(!operation.results.empty(), "every operation but a repeat has a result");
  const graph::OperationId id = operation.id;
  const graph::ValueId result = operation.results[0];

  std::vector<MidValueId> inputs;
  for (const graph::ValueId input : operation.inputs) {
    const auto found = value_map.find(input);
    if (found == value_map.end()) return std::unexpected(LoweringError{LoweringError::UnknownValue{input}});
    inputs.push_back(found->second);
  }
  const auto shape = context.shapes.find(result);
  if (shape == context.shapes.end()) return std::unexpected(LoweringError{LoweringError::MissingShape{result}});
  // The facts hold a snapshot of the operand types, taken before any automatic input is retargeted
  // below, and a reference to the shape inside the context. `inputs` is passed as a copy because
  // it is needed again.
  const OperationFacts facts = operation_facts(operation, shape->second, inputs, state, context.uses);

  const auto output_position = std::find(context.outputs.begin(), context.outputs.end(), result);
  const bool region_output = output_position != context.outputs.end();
  const candidates::search::CandidateSearch search(operation, later, region_output, context.uses, config,
                                                   context.demands);

  const auto recipe_plan = recipe.plans.find(id);
  const bool from_recipe = recipe_plan != recipe.plans.end();
  op::OperatorPlan chosen;
  // A plan from the recipe skips both search and pricing, and leaves no entry in `alternatives`
  // for this operation.
  if (from_recipe) {
    // Recipes may come from a checkpoint file: an illegal plan is refused
    // here rather than expanded on the assumption that it is legal.
    if (!recipe_plan->second.supports(facts.types, facts.output_shape)) {
      return std::unexpected(LoweringError{LoweringError::NoCandidate{id}});
    }
    chosen = recipe_plan->second;
  } else {
    auto generated = search.generate(facts.types, facts.parameters, facts.automatic, facts.output_shape, cost_model);
    if (!generated) return std::unexpected(generated.error());
    std::vector<op::OperatorPlan> candidates = std::move(*generated);
    keep_attention_plans_if_any(candidates);
    // For a result that is not an output this equals `outputs.size()`, so `region_output` is
    // tested before it is used as an index. With outputs {5, 9} and result 9 the position is 1 and
    // `output_precisions[1]` applies. A list of precisions shorter than the outputs leaves the
    // remaining candidates unwidened.
    const auto position = static_cast<std::size_t>(output_position - context.outputs.begin());
    if (region_output && position < context.output_precisions.size()) {
      candidates::attention::widen_attention_outputs(candidates, context.output_precisions[position]);
    }

    const std::optional<Trial> best = cheapest_trial(*this, facts, candidates, recipe.early_casts.contains(id));
    if (!best) {
      return std::unexpected(LoweringError{LoweringError::NoCandidate{
          id, lowering::result_shortfall(facts.output_shape, facts.types, config.tile_count)}});
    }
    // The index refers to the list after filtering and widening. The plan is copied out because
    // the list itself is moved into `alternatives` just below.
    chosen = candidates[best->candidate];
    // The decision is stored in the recipe, which is where the expansion below reads it back.
    if (best->early) recipe.early_casts.insert(id);
    alternatives.insert_or_assign(id, std::move(candidates));
  }
  // Recorded before the expansion, which moves `chosen` away.
  recipe.plans.insert_or_assign(id, chosen);

  const auto& requirements = chosen.requirements.inputs;
  // An automatic parameter takes the element order its consumer asks for. `apply_selected_plan` is
  // handed `state` and not the facts, so the new layout must be in `state` before it runs. The
  // multiplicity is 1 unless `repeat` set one: an iterated body argument of a repeat with count 12
  // is compacted for 12 copies.
  for (std::size_t k = 0; k < std::min(requirements.size(), inputs.size()); ++k) {
    const MidValueId input = inputs[k];
    if (!state.automatic_inputs.contains(input) || !state.parameters.contains(input)) continue;
    const auto found = multiplicities.find(input);
    const std::uint32_t multiplicity = found == multiplicities.end() ? 1 : found->second;
    auto compacted = compacted_parameter(state.value(input).tensor_type, requirements[k], multiplicity, config);
    if (!compacted) return std::unexpected(LoweringError{LoweringError::NoCandidate{id}});
    state.retarget_automatic_input(input, std::move(compacted->format.layout));
  }

  std::set<graph::ValueId> parameter_origins;
  for (const MidValueId input : inputs) {
    if (state.parameters.contains(input)) parameter_origins.insert(state.value(input).origin);
  }
  // One decision covers the whole operation, so each input gets the same flag.
  const std::vector<bool> early(inputs.size(), recipe.early_casts.contains(id));
  // Marks where the expansion starts adding values: if there are 40 before and 43 after, only
  // indexes 40 to 42 are examined for new storage.
  const std::size_t first_new = state.values.size();
  lowering::apply_selected_plan(operation, facts.output_shape, std::move(chosen), early, facts.single_use, cost_model,
                                value_map, state, operations);
  // A converted copy of a parameter gets storage of its own.
  for (std::size_t v = first_new; v < state.values.size(); ++v) {
    MidValue& value = state.values[v];
    if (!parameter_origins.contains(value.origin)) continue;
    value.storage_group = value.id;
    value.tile_offset = 0;
  }
  // The effective recipe records the boundary, so lowering it again plans the same program.
  if (exchange_lean && !region_output) recipe.open_boundaries.insert(id);
  // Has to follow the insertion above, because `normalise_result` returns at once for an open
  // boundary. Otherwise it maps the result to the value in canonical format, which later
  // operations then read.
  normalise_result(operation, facts.output_shape, recipe, config, cost_model, value_map, state, operations);
  return {};
}

}  // namespace zur_codegen::mid::baseline
