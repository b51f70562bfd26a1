// Makes a chosen plan part of the program being planned: converts every
// operand into the plan's format, creates the result value, prices the plan
// (a dispatch-slice operand is re-laid out by the operator's dispatch, so its
// conversion's cost moves onto the operator), records which operands read a
// producer's deferred view, and appends the `Operator` operation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/lowering/ensure_format.hpp"
#include "zur-codegen/mid/lowering/lowering_state.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::mid::lowering {

namespace apply_detail {

inline bool is_dispatch_slices(const op::OperandRequirement& requirement) {
  return requirement.materialization == op::OperandMaterialization::DispatchSlices;
}

// The output side decides, because ensure_format marks a conversion's input side Complete even
// when the output is read in dispatch slices.
inline bool is_dispatch_slice_conversion(const MidOperation& operation) {
  const auto* plan = std::get_if<op::ConversionPlan>(&operation.kind.value);
  return plan != nullptr && plan->output.materialization == op::OperandMaterialization::DispatchSlices;
}

// The deferred view operand `index` may read in place of `mapped`, when it
// reaches the operator unconverted or through one dispatch-slice conversion,
// is read only here in dispatch slices, and its producer defers its result.
inline std::optional<op::DeferredInputPlan> deferred_input(const std::vector<MidOperation>& operations,
                                                           MidValueId operand, MidValueId mapped, bool single_use,
                                                           const op::OperandRequirement& requirement) {
  // Equal ids mean ensure_format appended nothing, so the operator reads the producer's value
  // itself. Otherwise exactly one conversion may lie between them. After a cast followed by a
  // re-layout, the last conversion's input is the cast's result rather than `mapped`, so no match
  // is found and the operand is read normally.
  if (operand != mapped) {
    const bool through_slices = std::any_of(operations.begin(), operations.end(), [&](const MidOperation& operation) {
      return operation.inputs == std::vector<MidValueId>{mapped} &&
             operation.results == std::vector<MidValueId>{operand} && is_dispatch_slice_conversion(operation);
    });
    if (!through_slices) return std::nullopt;
  }
  // A deferred producer is recorded at zero cost, which holds only while its stored result is not
  // needed. A second reader, or one needing the complete operand, would still need that result.
  if (!single_use || !is_dispatch_slices(requirement)) return std::nullopt;
  const auto producer = std::find_if(operations.begin(), operations.end(), [&](const MidOperation& operation) {
    return operation.results == std::vector<MidValueId>{mapped};
  });
  // A value that no listed operation produces, such as a program input, has nothing to defer.
  if (producer == operations.end()) return std::nullopt;
  const auto* op = std::get_if<OperatorOperation>(&producer->kind.value);
  if (op == nullptr || !op->plan.deferred_output) return std::nullopt;
  const auto& deferred = *op->plan.deferred_output;
  // The index refers to the producer's own operand list, so it is checked before use. The source
  // returned below is therefore the producer's operand after its conversions, not the graph value
  // it started from.
  if (deferred.source_input >= producer->inputs.size()) return std::nullopt;
  return op::DeferredInputPlan{
      .producer = mapped, .source = producer->inputs[deferred.source_input], .transform = deferred.transform};
}

}  // namespace apply_detail

// Appends `plan` for `operation` with its operand conversions and maps the
// operation's first result to the new value. `early` and `single_use` hold
// one flag per operand (cast it early; its graph value is read only here).
// Every value `operation` reads must be mapped, and it must have a result.
template <estimate::cycles::CostModel M>
void apply_selected_plan(const graph::Operation& operation, graph::TensorShape output_shape, op::OperatorPlan plan,
                         const std::vector<bool>& early, const std::vector<bool>& single_use, const M& model,
                         std::map<graph::ValueId, MidValueId>& value_map, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  using namespace apply_detail;
  ZUR_ASSERT(!operation.results.empty(), "a planned operation has a result");
  std::vector<MidValueId> mapped;
  mapped.reserve(operation.inputs.size());
  for (const graph::ValueId input : operation.inputs) {
    const auto found = value_map.find(input);
    ZUR_ASSERT(found != value_map.end(), "every value an operation reads is mapped before it is planned");
    mapped.push_back(found->second);
  }

  const auto& requirements = plan.requirements.inputs;
  // Operands past the shortest list are neither converted nor passed on: three inputs with two
  // requirements give the operator two operands.
  const std::size_t converted = std::min({mapped.size(), requirements.size(), early.size()});
  std::vector<MidValueId> operands;
  std::vector<layout::TensorType> storage_types;
  for (std::size_t i = 0; i < converted; ++i) {
    // The list length before the call shows whether ensure_format appended anything. Without it,
    // operations.back() could be an older operation's conversion, and its cost would be wiped by
    // mistake.
    const std::size_t before = operations.size();
    const MidValueId operand = ensure_format(mapped[i], requirements[i].format, requirements[i].materialization,
                                             early[i], operation.id, model, state, operations);
    MidValueId storage = operand;
    // Only the last appended conversion is absorbed into the dispatch. Earlier steps of the same
    // chain keep their costs, and a chain ending in a cast keeps all of them, since a cast's
    // output is Complete.
    if (operations.size() > before && is_dispatch_slice_conversion(operations.back())) {
      // The operator's dispatch performs this re-layout (priced below).
      operations.back().estimated_cycles = 0;
      operations.back().estimated_exchange_cycles = 0;
      // The type before the re-layout is kept, so that the pricing loop can compare it with the
      // type the operator reads.
      storage = operations.back().inputs[0];
    }
    storage_types.push_back(state.value(storage).tensor_type);
    operands.push_back(operand);
  }

  // The id is the current size of state.values, so the value must be appended before anything else
  // adds one.
  const MidValueId output = state.next_id();
  // Unlike a converted value, the result starts its own storage group with no tile offset instead
  // of inheriting them from an operand.
  state.values.push_back(MidValue{.id = output,
                                  .tile_offset = 0,
                                  .tensor_type = layout::TensorType{std::move(output_shape), plan.requirements.output.format},
                                  .origin = operation.results[0],
                                  .storage_group = output});
  // Conversions pass parameter membership on through derived_value, but this result is built by
  // hand, so a view of a parameter has to be added to the set here.
  const bool is_view = std::holds_alternative<graph::view::AxisFactorView>(operation.kind.value) ||
                       std::holds_alternative<graph::AxisSlice>(operation.kind.value);
  if (is_view && std::any_of(mapped.begin(), mapped.end(), [&](MidValueId v) { return state.parameters.contains(v); })) {
    state.parameters.insert(output);
  }

  std::vector<layout::TensorType> types;
  types.reserve(operands.size());
  // These are the types after conversion, so the implementation is requested for the layouts the
  // operator actually reads.
  for (const MidValueId operand : operands) types.push_back(state.value(operand).tensor_type);
  const layout::TensorType output_type = state.value(output).tensor_type;
  std::shared_ptr<const MidProgram> implementation = model.implementation(plan, types, output_type);
  // A plan without an implementation is still appended, but at the highest possible cost. The
  // saturating additions below keep it there instead of wrapping round to a cheap figure.
  std::uint64_t cycles = implementation ? implementation->estimated_cycles : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t exchange = implementation ? implementation->estimated_exchange_cycles : 0;

  for (std::size_t i = 0; i < std::min({storage_types.size(), types.size(), requirements.size()}); ++i) {
    if (!is_dispatch_slices(requirements[i])) continue;
    const layout::Layout& from = storage_types[i].format.layout;
    const layout::Layout& to = types[i].format.layout;
    // Layouts differ only where the loop above zeroed a conversion, so no re-layout is charged
    // twice. For example, an implementation of 1000 cycles with one re-layout of 300 is priced at
    // 1300, while the conversion itself shows 0.
    if (from == to) continue;
    const auto cost = model.rearrangement_cost(types[i].shape, types[i].format.precision, relayout_strategy(from, to),
                                               from, to);
    cycles = zur_common::saturating_add(cycles, cost.total);
    exchange = zur_common::saturating_add(exchange, cost.exchange);
  }

  // The list has one entry per operand, and an empty entry means the operand is read normally.
  std::vector<std::optional<op::DeferredInputPlan>> deferred_inputs(operands.size());
  for (std::size_t i = 0; i < std::min({operands.size(), mapped.size(), requirements.size()}); ++i) {
    // An operand without a flag counts as read elsewhere, which rules out deferral.
    const bool single = i < single_use.size() && single_use[i];
    deferred_inputs[i] = deferred_input(operations, operands[i], mapped[i], single, requirements[i]);
  }

  // The trace comes before the deferral below, so it shows the full cost even for a plan that is
  // then recorded at zero.
  ZUR_LOG(Trace, "zur_codegen::mid::lowering", "costed operator plan", zur_common::log::field("source", operation.id),
          zur_common::log::field("cycles", cycles), zur_common::log::field("dispatch", plan.dispatch),
          zur_common::log::field("input_layouts",
                                 [&] {
                                   std::vector<layout::TensorFormat> formats;
                                   for (const auto& type : types) formats.push_back(type.format);
                                   return formats;
                                 }()),
          zur_common::log::field("output_layout", output_type.format));

  // The full price moves into the plan, and the operation is recorded as free: 1300 cycles become
  // 0, with unfused_cycles at 1300. If no consumer claims the view,
  // restore_unclaimed_deferred_costs copies the saved figures back.
  if (plan.deferred_output) {
    plan.deferred_output->unfused_cycles = cycles;
    plan.deferred_output->unfused_exchange_cycles = exchange;
    cycles = 0;
    exchange = 0;
  }
  // The plan and operands are moved away here, and `requirements` refers into the plan, so all
  // pricing and deferral checks have to come earlier.
  operations.push_back(MidOperation{.source = operation.id,
                                    .inputs = std::move(operands),
                                    .results = {output},
                                    .kind = MidOperationKind{OperatorOperation{.plan = std::move(plan),
                                                                               .deferred_inputs = std::move(deferred_inputs),
                                                                               .implementation = std::move(implementation)}},
                                    .estimated_cycles = cycles,
                                    .estimated_exchange_cycles = exchange});
  // Only the first result is mapped, replacing any earlier entry for it. The mapping comes last,
  // so the operand lookup above saw only values mapped before this operation.
  value_map.insert_or_assign(operation.results[0], output);
}

}  // namespace zur_codegen::mid::lowering
