// The planner's time model: every planning function is a template over a type
// satisfying `CostModel` (one instance per model, no virtual dispatch). A
// model answers four questions, all safe to ask from several threads at once
// through a shared reference: the implementation of a plan for given operand
// types, the cost of a layout conversion, the cycles of a precision cast, and
// (derived from the cast) the cycles of a cast into a whole format.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>

#include "zur-codegen/estimate/cycles/rearrangement_cost.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/operator/conversion_plan.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::estimate::cycles {

// `implementation` gives the plan expanded into primitives for exactly these
// operand types, with its estimates filled in, or null when the plan has no
// valid implementation for them. `rearrangement_cost` gives the infeasible
// marker for a conversion that cannot be done. Callers add costs with saturation.
template <class M>
concept CostModel = requires(const M& model, const zur_codegen::mid::op::OperatorPlan& plan,
                             std::span<const zur_codegen::mid::layout::TensorType> inputs, const zur_codegen::mid::layout::TensorType& tensor,
                             const zur_codegen::graph::TensorShape& shape, const zur_codegen::mid::layout::Precision& precision,
                             zur_codegen::mid::op::ConversionStrategy strategy, const zur_codegen::mid::layout::Layout& from,
                             const zur_codegen::mid::layout::Layout& to) {
  { model.implementation(plan, inputs, tensor) } -> std::same_as<std::shared_ptr<const zur_codegen::mid::MidProgram>>;
  { model.rearrangement_cost(shape, precision, strategy, from, to) } -> std::same_as<RearrangementCost>;
  { model.cast_cycles(tensor, precision) } -> std::same_as<std::uint64_t>;
};

// The cycles of casting `tensor` into `target`, layout change included: the
// cast is priced on the target layout's shards with the source element size.
template <CostModel M>
std::uint64_t cast_format_cycles(const M& model, const zur_codegen::mid::layout::TensorType& tensor,
                                 const zur_codegen::mid::layout::TensorFormat& target) {
  const zur_codegen::mid::layout::TensorType on_target{tensor.shape,
                                          zur_codegen::mid::layout::TensorFormat{tensor.format.precision, target.layout}};
  return model.cast_cycles(on_target, target.precision);
}

}  // namespace zur_codegen::estimate::cycles
