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

Precision f16();
Precision f32();
Precision f8(std::int8_t scale = 0);
ElementOrder row_major();
ElementOrder amp(mid::layout::AmpOrder order);

Layout with_order(Layout layout, ElementOrder order);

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
                                                        const TensorType& output) const;
  RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&, mid::op::ConversionStrategy,
                                       const Layout& from, const Layout& to) const;
  std::uint64_t cast_cycles(const TensorType& tensor, const Precision& target) const;
};

static_assert(estimate::cycles::CostModel<TableModel>);

// Appends a value of `type` that is its own storage group.
MidValueId add_value(mid::lowering::LoweringState& state, TensorType type, std::uint32_t origin = 0);

}  // namespace baseline_test
