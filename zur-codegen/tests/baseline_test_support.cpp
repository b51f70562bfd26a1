/*
 * Supplies planner tests with precisions, element orders, a lowering state filled by hand and a
 * cost model. Each TableModel query first tries the std::function a test has set for it and
 * otherwise returns a fixed figure, so a test states just the costs it is about.
 */
#include "zur-codegen/tests/baseline_test_support.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/mid/lowering/lowering_state.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace baseline_test {

Precision f16() { return Precision{Precision::F16{}}; }

Precision f32() { return Precision{Precision::F32{}}; }

Precision f8(std::int8_t scale) { return Precision{Precision::F8F143{scale}}; }

ElementOrder row_major() { return ElementOrder{ElementOrder::RowMajor{}}; }

ElementOrder amp(mid::layout::AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }

Layout with_order(Layout layout, ElementOrder order) {
  // Only the element order changes; the layout came in by value, so the caller's copy keeps its
  // own order.
  layout.order = std::move(order);
  return layout;
}

MidValueId add_value(mid::lowering::LoweringState& state, TensorType type, std::uint32_t origin) {
  // The id is taken once and serves as the value's id, its storage group and the result.
  const MidValueId id = state.next_id();
  state.values.push_back(MidValue{.id = id,
                                  .tile_offset = 0,
                                  .tensor_type = std::move(type),
                                  .origin = graph::ValueId{origin},
                                  .storage_group = id});
  return id;
}
std::shared_ptr<const mid::MidProgram> TableModel::implementation(const mid::op::OperatorPlan& plan,
                                                                  std::span<const TensorType> inputs,
                                                                  const TensorType& output) const {
  if (implement) return implement(plan, inputs, output);
  // The default is a new program on each call, so equal plans still get distinct pointers.
  auto program = std::make_shared<mid::MidProgram>();
  program->estimated_cycles = 10;
  program->estimated_exchange_cycles = 1;
  return program;
}

RearrangementCost TableModel::rearrangement_cost(const graph::TensorShape&, const Precision&,
                                                 mid::op::ConversionStrategy, const Layout& from,
                                                 const Layout& to) const {
  // An override sees the two layouts alone; shape, precision and strategy cannot influence its
  // price.
  if (relayout) return relayout(from, to);
  return RearrangementCost{1000, 100};
}

std::uint64_t TableModel::cast_cycles(const TensorType& tensor, const Precision& target) const {
  return cast ? cast(tensor, target) : 50;
}

}  // namespace baseline_test
