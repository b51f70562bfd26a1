// The stateless ZUR21 time model: every answer is a pure function of its
// arguments, so one value serves any number of threads. Conversions move the
// pieces a destination tile lacks through the exchange at 4 bytes per cycle
// for the busiest tile plus a 600-cycle phase (or 160 cycles per exchange
// fragment when more), and rearrange on the tile at 8 bytes per cycle plus 288
// cycles per contiguous piece.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/estimate/cycles/rearrangement_cost.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/operator/conversion_plan.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::estimate::cycles {

struct Zur21CostModel {
  // The plan expanded into primitives and priced; null when it has no
  // implementation for these operand types.
  std::shared_ptr<const zur_codegen::mid::MidProgram> implementation(
      const zur_codegen::mid::op::OperatorPlan& plan, std::span<const zur_codegen::mid::layout::TensorType> inputs,
      const zur_codegen::mid::layout::TensorType& output) const;

  // The infeasible marker when staging through logical order has no row-major
  // side, or when either layout does not resolve against the shape.
  RearrangementCost rearrangement_cost(const graph::TensorShape& shape, const zur_codegen::mid::layout::Precision& precision,
                                       zur_codegen::mid::op::ConversionStrategy strategy, const zur_codegen::mid::layout::Layout& from,
                                       const zur_codegen::mid::layout::Layout& to) const;

  // Casting the tensor's largest shard to `target`.
  std::uint64_t cast_cycles(const zur_codegen::mid::layout::TensorType& tensor, const zur_codegen::mid::layout::Precision& target) const;
};

static_assert(CostModel<Zur21CostModel>);

}  // namespace zur_codegen::estimate::cycles
