/*
 * Generates neighbours of one recipe by copying it and changing the copy, so the incumbent itself
 * is never modified. Recipe-wide changes come first, then for each operation in graph order its
 * other plans, its early cast and its opened boundary. An opened boundary is also combined with
 * other plans of the same operation, so those candidates change more than one thing.
 */
#include "zur-codegen/package/local/proposals.hpp"

#include <algorithm>
#include <variant>

namespace zur_codegen::package::local::proposals {

namespace {

constexpr std::size_t kAlternativesPerChange = 4;
constexpr std::uint16_t kPackingRowCounts[] = {32, 64, 128, 256};

using Alternatives = std::map<graph::OperationId, std::vector<mid::op::OperatorPlan>>;

// `base` with operation `id`'s plan set to each alternative that differs from
// the incumbent's plan, at most four.
void append_alternative_plans(const mid::baseline::Recipe& incumbent, const mid::baseline::Recipe& base,
                              const Alternatives& alternatives, graph::OperationId id,
                              std::vector<mid::baseline::Recipe>& out) {
  // An operation without listed alternatives adds nothing.
  const auto plans = alternatives.find(id);
  if (plans == alternatives.end()) return;
  const auto current = incumbent.plans.find(id);
  std::size_t produced = 0;
  for (const mid::op::OperatorPlan& plan : plans->second) {
    // Only plans actually proposed count towards the cap: with five distinct alternatives of which
    // the second is the current plan, the other four all come out.
    if (produced == kAlternativesPerChange) break;
    if (current != incumbent.plans.end() && current->second == plan) continue;
    mid::baseline::Recipe candidate = base;
    candidate.plans.insert_or_assign(id, plan);
    out.push_back(std::move(candidate));
    ++produced;
  }
}

}  // namespace

// A repeat's body is listed once, however often it runs. The pointers refer to the caller's
// operations, which must outlive `order` and stay where they are.
void visit(std::span<const graph::Operation> operations, std::vector<const graph::Operation*>& order) {
  for (const graph::Operation& operation : operations) {
    if (const auto* repeat = std::get_if<graph::Repeat>(&operation.kind.value)) {
      visit(repeat->body.operations, order);
    } else {
      order.push_back(&operation);
    }
  }
}

std::vector<mid::baseline::Recipe> generate(const mid::baseline::Recipe& recipe, const Alternatives& alternatives,
                                            const graph::ComputeGraph& graph,
                                            std::uint64_t max_parallel_reductions) {
  std::vector<mid::baseline::Recipe> out;
  // With 64 rows set, this proposes 32, 128 and 256; a current value outside the table yields all
  // four.
  for (const std::uint16_t rows : kPackingRowCounts) {
    if (recipe.packing_rows == rows) continue;
    mid::baseline::Recipe candidate = recipe;
    candidate.packing_rows = rows;
    out.push_back(std::move(candidate));
  }
  if (max_parallel_reductions >= 2) {
    // A limit of 4 with 3 in use proposes 2 and 4; a limit below 2 proposes none.
    for (std::uint64_t n = 2; n <= max_parallel_reductions; ++n) {
      if (recipe.parallel_reductions == n) continue;
      mid::baseline::Recipe candidate = recipe;
      candidate.parallel_reductions = n;
      out.push_back(std::move(candidate));
    }
  }
  // Proposed in one direction only: once set, no candidate clears it.
  if (!recipe.disjoint_copy_sources) {
    mid::baseline::Recipe candidate = recipe;
    candidate.disjoint_copy_sources = true;
    out.push_back(std::move(candidate));
  }

  std::vector<const graph::Operation*> order;
  visit(graph.operations, order);
  for (const graph::Operation* operation : order) {
    const graph::OperationId id = operation->id;
    append_alternative_plans(recipe, recipe, alternatives, id, out);

    mid::baseline::Recipe toggled = recipe;
    // A toggle: `erase` reports whether the cast was there, and only if it was not is it inserted.
    if (!toggled.early_casts.erase(id)) toggled.early_casts.insert(id);
    out.push_back(std::move(toggled));

    for (const graph::ValueId value : operation->results) {
      // The planner keys an open boundary by the operation whose result it
      // leaves unnormalised; every operation proposed here has one result.
      if (std::ranges::find(graph.outputs, value) != graph.outputs.end()) continue;
      if (recipe.open_boundaries.contains(id)) continue;
      std::vector<graph::OperationId> consumers;
      for (const graph::Operation* consumer : order) {
        if (std::ranges::find(consumer->inputs, value) != consumer->inputs.end()) consumers.push_back(consumer->id);
      }
      if (consumers.empty()) continue;
      mid::baseline::Recipe opened = recipe;
      opened.open_boundaries.insert(id);
      // The consumers lose their explicit plans, so the candidate does not carry over choices made
      // while the boundary was closed.
      for (const graph::OperationId consumer : consumers) opened.plans.erase(consumer);
      // Current plans are compared with the incumbent's but changes go onto `opened`; the variant
      // keeping the operation's own plan follows last.
      append_alternative_plans(recipe, opened, alternatives, id, out);
      out.push_back(std::move(opened));
    }
  }
  return out;
}

}  // namespace zur_codegen::package::local::proposals
