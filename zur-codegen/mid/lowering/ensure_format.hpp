// Brings a planned value into the exact format a consumer needs, appending
// priced `Convert` operations to the list being built: an automatic parameter
// simply takes the layout instead; a cast already made of the same value is
// reused (a re-layout is not); and around FP8 the order of re-layouts and
// casts is chosen so the cast runs where it is cheapest. Never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/lowering/early_cast_format.hpp"
#include "zur-codegen/mid/lowering/lowering_state.hpp"
#include "zur-codegen/mid/lowering/narrowing_cast_geometry.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/operator/conversion_plan.hpp"
#include "zur-codegen/mid/operator/storage_requirements.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::lowering {

// A re-layout keeping the element order retiles directly; one changing it
// stages the elements in logical order first.
inline op::ConversionStrategy relayout_strategy(const layout::Layout& from, const layout::Layout& to) {
  return from.order == to.order ? op::ConversionStrategy::DirectRetile
                                : op::ConversionStrategy::StageLogicalThenTransform;
}

namespace ensure_format_detail {

inline bool is_fp8(const layout::Precision& precision) {
  return std::holds_alternative<layout::Precision::F8F143>(precision.value);
}

// The operand requirement of one side of a conversion.
inline op::OperandRequirement conversion_side(layout::TensorFormat format, op::OperandMaterialization materialization) {
  return op::OperandRequirement{.format = std::move(format),
                                .alignment = 8,
                                .access_tail_bytes = 0,
                                .local_staging = op::LocalOperandStaging::Direct,
                                .materialization = materialization};
}

// The latest cast of exactly `value` into `step` already in the list.
inline std::optional<MidValueId> reusable_cast(const std::vector<MidOperation>& operations, MidValueId value,
                                               const layout::TensorFormat& step, const LoweringState& state) {
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    const auto* plan = std::get_if<op::ConversionPlan>(&it->kind.value);
    if (plan == nullptr || it->inputs.size() != 1 || it->inputs[0] != value || it->results.empty()) continue;
    if (plan->strategy != op::ConversionStrategy::LocalKernel) continue;
    if (plan->input.format.precision == plan->output.format.precision) continue;
    if (plan->output.materialization != op::OperandMaterialization::Complete) continue;
    if (state.value(it->results[0]).tensor_type.format == step) return it->results[0];
  }
  return std::nullopt;
}

}  // namespace ensure_format_detail

// The value holding `value`'s data in `required`. Conversions keep
// `materialization` where they keep the precision and are complete where
// they cast; `early` narrows F16 to FP8 in the early-cast format when there
// is one. Every appended conversion names `source`.
template <estimate::cycles::CostModel M>
MidValueId ensure_format(MidValueId value, layout::TensorFormat required, op::OperandMaterialization materialization,
                         bool early, graph::OperationId source, const M& model, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  using namespace ensure_format_detail;
  const layout::TensorType original = state.value(value).tensor_type;
  const layout::Precision& from_precision = original.format.precision;
  const layout::Precision& to_precision = required.precision;
  const bool fp8_cast = (is_fp8(from_precision) || is_fp8(to_precision)) && from_precision != to_precision;
  const bool narrowing =
      std::holds_alternative<layout::Precision::F16>(from_precision.value) && is_fp8(to_precision);

  layout::Layout intermediate = required.layout;
  if (fp8_cast && !narrowing) intermediate.order = layout::ElementOrder{layout::ElementOrder::RowMajor{}};

  layout::Layout current_layout = original.format.layout;
  if (state.retarget_automatic_input(value, intermediate)) {
    if (from_precision == to_precision) return value;
    current_layout = intermediate;
  }

  // A narrowing cast that is not made early writes the AMP-left target
  // directly; it may read a row-major producer layout when that is cheaper,
  // and reads it whatever the cost when the cast kernel cannot narrow the
  // AMP-left shards themselves (it only widens shards of 16 modulo 32).
  const bool keep = !narrowing || early;
  if (!keep && required.layout.order == layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}}) {
    layout::Layout row_major = required.layout;
    row_major.order = layout::ElementOrder{layout::ElementOrder::RowMajor{}};
    const auto cost = [&](const layout::Layout& target) {
      const auto relayout = model.rearrangement_cost(original.shape, from_precision,
                                                     relayout_strategy(current_layout, target), current_layout, target);
      const layout::TensorType staged{original.shape, layout::TensorFormat{from_precision, target}};
      return zur_common::saturating_add(relayout.total, estimate::cycles::cast_format_cycles(model, staged, required));
    };
    const layout::TensorType candidate{original.shape, layout::TensorFormat{from_precision, row_major}};
    if (candidate.fp8_producer_layout(required).has_value()) {
      const auto only_row_major_builds = [&] {
        return !narrowing_cast_fits(original.shape, intermediate, required.layout) &&
               narrowing_cast_fits(original.shape, row_major, required.layout);
      };
      if (cost(row_major) < cost(intermediate) || only_row_major_builds()) intermediate = std::move(row_major);
    }
  }
  const layout::Layout cast_layout = fp8_cast ? intermediate : current_layout;

  std::vector<layout::TensorFormat> steps;
  const layout::TensorType current_type{original.shape, layout::TensorFormat{from_precision, current_layout}};
  if (auto early_format = early ? early_cast_format(current_type, required) : std::nullopt) {
    steps = {std::move(*early_format), required};
  } else {
    steps = {layout::TensorFormat{from_precision, cast_layout},
             layout::TensorFormat{to_precision, keep ? cast_layout : required.layout}, required};
  }

  MidValueId current = value;
  for (const layout::TensorFormat& step : steps) {
    const layout::TensorType type = state.value(current).tensor_type;
    if (type.format == step) continue;
    if (const auto reused = reusable_cast(operations, current, step, state)) {
      current = *reused;
      continue;
    }
    op::ConversionStrategy strategy = op::ConversionStrategy::LocalKernel;
    op::OperandMaterialization output_materialization = op::OperandMaterialization::Complete;
    std::uint64_t cycles = 0;
    std::uint64_t exchange = 0;
    if (type.format.precision != step.precision) {
      cycles = estimate::cycles::cast_format_cycles(model, type, step);
    } else {
      strategy = relayout_strategy(type.format.layout, step.layout);
      const auto cost =
          model.rearrangement_cost(type.shape, type.format.precision, strategy, type.format.layout, step.layout);
      cycles = cost.total;
      exchange = cost.exchange;
      output_materialization = materialization;
    }
    const MidValueId converted = state.derived_value(current, layout::TensorType{type.shape, step});
    operations.push_back(MidOperation{
        .source = source,
        .inputs = {current},
        .results = {converted},
        .kind = MidOperationKind{op::ConversionPlan{
            .input = conversion_side(type.format, op::OperandMaterialization::Complete),
            .output = conversion_side(step, output_materialization),
            .strategy = strategy}},
        .estimated_cycles = cycles,
        .estimated_exchange_cycles = exchange});
    current = converted;
  }
  return current;
}

}  // namespace zur_codegen::mid::lowering
