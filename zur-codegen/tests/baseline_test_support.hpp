// Shared pieces of the planner tests: precisions, a cost model whose
// figures each test chooses, and a lowering state filled by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/lowering/lowering_state.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace baseline_test {

using namespace zur_codegen;
using mid::MidOperation;
using mid::MidValue;
using mid::MidValueId;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorType;
using estimate::cycles::RearrangementCost;

inline Precision f16() { return Precision{Precision::F16{}}; }
inline Precision f32() { return Precision{Precision::F32{}}; }
inline Precision f8(std::int8_t scale = 0) { return Precision{Precision::F8F143{scale}}; }
inline ElementOrder row_major() { return ElementOrder{ElementOrder::RowMajor{}}; }
inline ElementOrder amp(mid::layout::AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }

inline Layout with_order(Layout layout, ElementOrder order) {
  layout.order = std::move(order);
  return layout;
}

// Re-layouts cost 1000 cycles (100 of them exchange) and casts 50 unless a
// test says otherwise; every plan has an implementation of 10 cycles.
struct TableModel {
  std::function<RearrangementCost(const Layout&, const Layout&)> relayout;
  std::function<std::uint64_t(const TensorType&, const Precision&)> cast;
  std::function<std::shared_ptr<const mid::MidProgram>(const mid::op::OperatorPlan&, std::span<const TensorType>,
                                                       const TensorType&)>
      implement;

  std::shared_ptr<const mid::MidProgram> implementation(const mid::op::OperatorPlan& plan,
                                                        std::span<const TensorType> inputs,
                                                        const TensorType& output) const {
    if (implement) return implement(plan, inputs, output);
    auto program = std::make_shared<mid::MidProgram>();
    program->estimated_cycles = 10;
    program->estimated_exchange_cycles = 1;
    return program;
  }
  RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&, mid::op::ConversionStrategy,
                                       const Layout& from, const Layout& to) const {
    if (relayout) return relayout(from, to);
    return RearrangementCost{1000, 100};
  }
  std::uint64_t cast_cycles(const TensorType& tensor, const Precision& target) const {
    return cast ? cast(tensor, target) : 50;
  }
};

static_assert(estimate::cycles::CostModel<TableModel>);

// Appends a value of `type` that is its own storage group.
inline MidValueId add_value(mid::lowering::LoweringState& state, TensorType type, std::uint32_t origin = 0) {
  const MidValueId id = state.next_id();
  state.values.push_back(MidValue{.id = id,
                                  .tile_offset = 0,
                                  .tensor_type = std::move(type),
                                  .origin = graph::ValueId{origin},
                                  .storage_group = id});
  return id;
}

}  // namespace baseline_test
