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

inline Precision f16() { return Precision{Precision::F16{}}; }
inline Precision f32() { return Precision{Precision::F32{}}; }
inline Precision f8(std::int8_t scale = 0) { return Precision{Precision::F8F143{scale}}; }

inline ElementOrder row_major() { return ElementOrder{ElementOrder::RowMajor{}}; }
inline ElementOrder amp(mid::layout::AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }
inline ElementOrder matrix(std::uint16_t rows = 64, std::uint16_t columns = 16) {
  return ElementOrder{ElementOrder::BlockMajor{
      mid::layout::BlockMajorOrder{mid::layout::BlockMajorOrder::Matrix{rows, columns}}}};
}
inline ElementOrder transposed_matrix(std::uint16_t rows = 64, std::uint16_t columns = 16) {
  return ElementOrder{ElementOrder::BlockMajor{
      mid::layout::BlockMajorOrder{mid::layout::BlockMajorOrder::TransposedMatrix{rows, columns}}}};
}

inline graph::Operation operation(std::uint32_t id, graph::OperationKind kind, std::vector<std::uint32_t> inputs,
                                  std::vector<std::uint32_t> results) {
  graph::Operation op{.id = graph::OperationId{id}, .inputs = {}, .results = {}, .kind = std::move(kind)};
  for (auto v : inputs) op.inputs.push_back(graph::ValueId{v});
  for (auto v : results) op.results.push_back(graph::ValueId{v});
  return op;
}
inline graph::OperationKind gemm_kind() { return graph::OperationKind{graph::GemmOptions{}}; }
inline graph::OperationKind attention_kind(bool causal = false) {
  return graph::OperationKind{graph::AttentionOptions{
      causal, graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}}};
}
inline graph::OperationKind view_kind(std::size_t split, std::size_t merge, std::uint32_t factor, bool reversed = false) {
  return graph::OperationKind{graph::view::AxisFactorView{split, merge, factor, reversed}};
}

// Figures chosen by the test per plan; nothing means "no implementation".
struct ScriptedModel {
  std::function<std::optional<mid::lowering::PlanMetrics>(const mid::op::OperatorPlan&)> figures;
  mutable std::atomic<std::size_t> calls{0};

  std::shared_ptr<const mid::MidProgram> implementation(const mid::op::OperatorPlan& plan, std::span<const TensorType>,
                                                        const TensorType&) const {
    calls.fetch_add(1, std::memory_order_relaxed);
    const auto m = figures ? figures(plan) : std::optional<mid::lowering::PlanMetrics>(mid::lowering::PlanMetrics{});
    if (!m) return nullptr;
    auto program = std::make_shared<mid::MidProgram>();
    program->estimated_cycles = m->estimated_cycles;
    program->peak_memory = {m->standard, m->interleaved, m->total, m->exchange_rows, m->maximum_standard_allocation};
    return program;
  }
  estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&,
                                                         mid::op::ConversionStrategy, const Layout&,
                                                         const Layout&) const {
    return estimate::cycles::RearrangementCost::infeasible();
  }
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const { return 0; }
};

static_assert(estimate::cycles::CostModel<ScriptedModel>);

}  // namespace candidates_test
