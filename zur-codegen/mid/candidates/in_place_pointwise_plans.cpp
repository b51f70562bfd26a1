/*
 * Turns catalogue pointwise templates into plans that store input and output in one identical
 * linear format, so that the result may alias the input. Templates are first gathered by tile
 * count, then those beaten on tiles and split rows are dropped, and each survivor yields a
 * row-major plan and, where the panels fit, one in the input's own order. The templates are only
 * pointed to, so the configuration must outlive the call.
 */
#include "zur-codegen/mid/candidates/in_place_pointwise_plans.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <variant>

#include "zur-codegen/mid/candidates/row_grid.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/layout/linear_row_major_layout.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::candidates {
namespace {

using layout::ElementOrder;
using u128 = unsigned __int128;

// A catalogue plan with the figures by which it is compared; the pointer refers into the
// configuration's candidates.
struct Template {
  const op::OperatorPlan* plan;
  std::uint64_t row_splits;
  std::uint32_t unit;  // a: elements per alignment unit
};

// How many tile boundaries of an even split of `elements` / `unit` units over
// `tiles` tiles (the first ones a unit larger) fall inside a row of `row` elements.
std::uint64_t row_splits(std::uint64_t elements, std::uint32_t unit, std::uint32_t tiles, std::uint32_t row) {
  if (tiles < 2 || row == 0) return 0;
  const std::uint64_t units = elements / unit;
  const std::uint64_t q = units / tiles;
  const std::uint64_t r = units % tiles;
  std::uint64_t count = 0;
  for (std::uint64_t i = 1; i < tiles; ++i) {
    // The first r tiles hold one unit more. For 96 elements, units of 8, 5 tiles and rows of 32, q
    // and r are both 2 and the boundaries are 24, 48, 64 and 80; only 64 falls on a row end, so
    // the count is 3.
    const u128 boundary = (u128{i} * q + std::min(i, r)) * unit;
    if (boundary % row != 0) ++count;
  }
  return count;
}

// The elements of one panel of the order, when the order has one.
std::optional<std::uint32_t> granule(const ElementOrder& order, const layout::Precision& precision) {
  if (std::holds_alternative<ElementOrder::RowMajor>(order.value)) return 1;
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) {
    // A left-order panel is 32 bytes wide: 16 elements of 2 bytes, or 8 of 4 bytes.
    if (amp->order == layout::AmpOrder::Left) return 32 / precision.element_size();
    if (amp->order == layout::AmpOrder::Output) return 16;
  }
  return std::nullopt;
}

}  // namespace

void append_in_place_pointwise_plans(const graph::OperationKind& kind, const layout::TensorType& input,
                                     const graph::TensorShape& output, const PipelineConfig& config,
                                     std::vector<op::OperatorPlan>& plans) {
  const std::size_t n = output.rank();
  if (n == 0) return;
  const auto& precision = input.format.precision;
  const std::uint64_t elements = output.elements();
  const std::uint32_t row = output.dims[n - 1];

  // The first qualifying template of each tile count.
  std::map<std::uint16_t, Template> by_tiles;
  for (const auto& candidate : config.operator_candidates) {
    const auto* concrete = std::get_if<catalogue::ConcreteOperatorCandidate>(&candidate.value);
    if (concrete == nullptr) continue;
    const auto& plan = concrete->plan;
    const auto* policy = std::get_if<catalogue::OperatorFormatPolicy::PreserveInputLayout>(&concrete->format_policy.value);
    // Only a one-input pointwise template that keeps the layout of input 0, computes this
    // operation and has the same precision can be re-laid.
    if (policy == nullptr || policy->input != 0 || plan.requirements.inputs.size() != 1 ||
        !std::holds_alternative<op::OperatorDispatch::Pointwise>(plan.dispatch.value) ||
        !catalogue::operator_matches(kind, plan.op) || plan.requirements.inputs[0].format.precision != precision) {
      continue;
    }
    // The alignment in bytes is rounded up to whole elements: 8 bytes with 2-byte elements make a
    // unit of 4. The elements must fill whole units, or the split would leave a remainder.
    const std::uint32_t unit = zur_common::div_ceil(plan.requirements.inputs[0].alignment, precision.element_size());
    if (unit == 0 || elements % unit != 0) continue;
    const std::uint16_t tiles = plan.requirements.output.format.layout.tiling.tile_count;
    // The earliest candidate in catalogue order wins its tile count.
    if (by_tiles.contains(tiles)) continue;
    by_tiles.emplace(tiles, Template{&plan, row_splits(elements, unit, tiles, row), unit});
  }

  // Keep the templates no other beats on tile count and split rows together.
  std::vector<std::pair<std::uint16_t, Template>> survivors;
  for (const auto& [tiles, t] : by_tiles) {
    // One of the two comparisons must be strict, so a template never beats itself. Given 4 tiles
    // with 0 splits, 5 with 3 and 6 with 2, the 5-tile template falls to the 6-tile one, while the
    // other two stay.
    const bool beaten = std::any_of(by_tiles.begin(), by_tiles.end(), [&](const auto& other) {
      const auto& [other_tiles, o] = other;
      return other_tiles >= tiles && o.row_splits <= t.row_splits &&
             (other_tiles > tiles || o.row_splits < t.row_splits);
    });
    if (!beaten) survivors.emplace_back(tiles, t);
  }

  const auto input_granule = granule(input.format.layout.order, precision);
  for (const auto& [tiles, t] : survivors) {
    std::vector<layout::Layout> layouts{layout::linear_row_major_layout(tiles, t.unit)};
    // Shard borders must not cut a panel, and every row must hold whole panels. A granule of 16
    // with units of 4 fits rows of 64 but not rows of 40, which leave just the row-major plan.
    if (input_granule && *input_granule % t.unit == 0 && elements % *input_granule == 0 && row % *input_granule == 0) {
      layout::Layout ordered = layout::linear_row_major_layout(tiles, *input_granule);
      ordered.order = input.format.layout.order;
      ordered.memory_class = input.format.layout.memory_class;
      layouts.push_back(std::move(ordered));
    }
    for (auto& l : layouts) {
      const layout::TensorFormat format{precision, std::move(l)};
      op::OperatorPlan plan{.op = t.plan->op,
                            .dispatch = t.plan->dispatch,
                            .requirements = op::StorageRequirements{
                                .inputs = {plain_requirement(format)},
                                .output = plain_requirement(format),
                                .output_aliasing = op::OutputAliasing{op::OutputAliasing::MayAliasInputs{{0}}},
                                .distinct_elements = {}},
                            .deferred_output = std::nullopt};
      // A row-major input with unit 1 can produce the same layout twice, so equal plans are
      // dropped here.
      if (std::find(plans.begin(), plans.end(), plan) == plans.end()) plans.push_back(std::move(plan));
    }
  }
}

}  // namespace zur_codegen::mid::candidates
