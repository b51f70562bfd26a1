/*
 * Builds the small graph and layout values the candidate tests share, and implements the scripted
 * cost model. A test sets the model's figures function; implementation calls it for each plan and
 * wraps the answer in an otherwise default program, from which cycles and peak memory can be read.
 * The other two cost queries give fixed answers, so scripted figures reach callers through
 * implementation alone.
 */
#include "zur-codegen/tests/candidates_test_support.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/mid/lowering/plan_metrics.hpp"
#include "zur-codegen/mid/mid_program.hpp"

namespace candidates_test {

Precision f16() { return Precision{Precision::F16{}}; }

Precision f32() { return Precision{Precision::F32{}}; }

Precision f8(std::int8_t scale) { return Precision{Precision::F8F143{scale}}; }

ElementOrder row_major() { return ElementOrder{ElementOrder::RowMajor{}}; }

ElementOrder amp(mid::layout::AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }

ElementOrder matrix(std::uint16_t rows, std::uint16_t columns) {
  return ElementOrder{ElementOrder::BlockMajor{
      mid::layout::BlockMajorOrder{mid::layout::BlockMajorOrder::Matrix{rows, columns}}}};
}

ElementOrder transposed_matrix(std::uint16_t rows, std::uint16_t columns) {
  return ElementOrder{ElementOrder::BlockMajor{
      mid::layout::BlockMajorOrder{mid::layout::BlockMajorOrder::TransposedMatrix{rows, columns}}}};
}

graph::Operation operation(std::uint32_t id, graph::OperationKind kind, std::vector<std::uint32_t> inputs,
                           std::vector<std::uint32_t> results) {
  graph::Operation op{.id = graph::OperationId{id}, .inputs = {}, .results = {}, .kind = std::move(kind)};
  for (auto v : inputs) op.inputs.push_back(graph::ValueId{v});
  for (auto v : results) op.results.push_back(graph::ValueId{v});
  return op;
}

graph::OperationKind gemm_kind() { return graph::OperationKind{graph::GemmOptions{}}; }

graph::OperationKind attention_kind(bool causal) {
  return graph::OperationKind{graph::AttentionOptions{
      causal, graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}}};
}

graph::OperationKind view_kind(std::size_t split, std::size_t merge, std::uint32_t factor, bool reversed) {
  return graph::OperationKind{graph::view::AxisFactorView{split, merge, factor, reversed}};
}
std::shared_ptr<const mid::MidProgram> ScriptedModel::implementation(const mid::op::OperatorPlan& plan,
                                                                     std::span<const TensorType>,
                                                                     const TensorType&) const {
  // Counted before the lookup, so plans that turn out to have no implementation count too. Relaxed
  // order is enough for a plain tally that guards no other data.
  calls.fetch_add(1, std::memory_order_relaxed);
  // With no function set, each plan gets all-zero figures and so counts as implementable; calling
  // an empty std::function would throw.
  const auto m = figures ? figures(plan) : std::optional<mid::lowering::PlanMetrics>(mid::lowering::PlanMetrics{});
  // A null program is how the absence of an implementation reaches the caller.
  if (!m) return nullptr;
  auto program = std::make_shared<mid::MidProgram>();
  program->estimated_cycles = m->estimated_cycles;
  // The values are positional, so their order must follow the members of peak_memory, with the
  // total third and the largest standard allocation last.
  program->peak_memory = {m->standard, m->interleaved, m->total, m->exchange_rows, m->maximum_standard_allocation};
  return program;
}

estimate::cycles::RearrangementCost ScriptedModel::rearrangement_cost(const graph::TensorShape&,
                                                                      const Precision&, mid::op::ConversionStrategy,
                                                                      const Layout&, const Layout&) const {
  // The same answer for all shapes, strategies and layouts: no rearrangement is ever possible
  // under this model.
  return estimate::cycles::RearrangementCost::infeasible();
}

std::uint64_t ScriptedModel::cast_cycles(const TensorType&, const Precision&) const { return 0; }

}  // namespace candidates_test
