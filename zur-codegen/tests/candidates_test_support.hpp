// Shared pieces of the candidate search tests: graph operations, tensor
// types, and a cost model whose figures the test chooses per plan and which
// counts the implementations it is asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/mid/lowering/plan_metrics.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-common/debug.hpp"

namespace candidates_test {

using namespace zur_codegen;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorType;

Precision f16();
Precision f32();
Precision f8(std::int8_t scale = 0);

ElementOrder row_major();
ElementOrder amp(mid::layout::AmpOrder order);
ElementOrder matrix(std::uint16_t rows = 64, std::uint16_t columns = 16);
ElementOrder transposed_matrix(std::uint16_t rows = 64, std::uint16_t columns = 16);

graph::Operation operation(std::uint32_t id, graph::OperationKind kind, std::vector<std::uint32_t> inputs,
                           std::vector<std::uint32_t> results);
graph::OperationKind gemm_kind();
graph::OperationKind attention_kind(bool causal = false);
graph::OperationKind view_kind(std::size_t split, std::size_t merge, std::uint32_t factor, bool reversed = false);

// Figures chosen by the test per plan; nothing means "no implementation".
struct ScriptedModel {
  std::function<std::optional<mid::lowering::PlanMetrics>(const mid::op::OperatorPlan&)> figures;
  mutable std::atomic<std::size_t> calls{0};

  std::shared_ptr<const mid::MidProgram> implementation(const mid::op::OperatorPlan& plan, std::span<const TensorType>,
                                                        const TensorType&) const;
  estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&,
                                                         mid::op::ConversionStrategy, const Layout&,
                                                         const Layout&) const;
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const;
};

static_assert(estimate::cycles::CostModel<ScriptedModel>);

}  // namespace candidates_test
