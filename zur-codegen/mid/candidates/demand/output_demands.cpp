/*
 * Builds the per-value demand lists in one backward walk over a region. Since readers of a value
 * come later in program order, the demands on a result are complete when its producer is visited,
 * and a GELU or view can hand them to its input in the same pass. Other operations add demands
 * from three sources: FP8 multiplication, attention input layouts and concrete catalogue plans.
 * Insertion goes through one method that keeps each list sorted and distinct.
 */
#include "zur-codegen/mid/candidates/demand/output_demands.hpp"

#include <algorithm>
#include <variant>

#include "zur-codegen/mid/candidates/direct_consumer_layouts.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::candidates::demand {
namespace {

using layout::AmpOrder;
using layout::ElementOrder;

bool is_fp8(const layout::Precision& p) { return std::holds_alternative<layout::Precision::F8F143>(p.value); }

// For a parallel GEMM candidate the multiply precision is read from the candidate itself, for a
// concrete one from its plan's operator.
bool catalogue_offers_fp8_gemm(const std::vector<catalogue::OperatorCandidate>& candidates) {
  return std::any_of(candidates.begin(), candidates.end(), [](const catalogue::OperatorCandidate& c) {
    if (const auto* parallel = std::get_if<catalogue::OperatorCandidate::ParallelGemm>(&c.value)) {
      return is_fp8(parallel->multiply);
    }
    const auto& plan = std::get<catalogue::ConcreteOperatorCandidate>(c.value).plan;
    const auto* gemm = std::get_if<op::MidOperator::Gemm>(&plan.op.value);
    return gemm != nullptr && is_fp8(gemm->multiply);
  });
}

// A precision configured for this operation decides alone, so it can rule FP8 out even when the
// catalogue offers it; the catalogue counts only when none is set.
bool may_run_in_fp8(const graph::Operation& operation, const PipelineConfig& config, bool catalogue_fp8) {
  if (!std::holds_alternative<graph::GemmOptions>(operation.kind.value)) return false;
  const auto it = config.gemm_precisions.find(operation.id);
  if (it != config.gemm_precisions.end()) return is_fp8(it->second);
  return catalogue_fp8;
}

const std::vector<OutputDemand>* find(const std::map<graph::ValueId, std::vector<OutputDemand>>& map,
                                      graph::ValueId value) {
  const auto it = map.find(value);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

OutputDemands::OutputDemands(std::span<const graph::Operation> operations,
                             const std::map<graph::ValueId, graph::TensorShape>& shapes, const PipelineConfig& config) {
  const bool catalogue_fp8 = catalogue_offers_fp8_gemm(config.operator_candidates);
  const auto shape_of = [&](graph::ValueId v) -> const graph::TensorShape* {
    const auto it = shapes.find(v);
    return it == shapes.end() ? nullptr : &it->second;
  };

  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    const graph::Operation& operation = *it;
    const bool unary = operation.inputs.size() == 1 && operation.results.size() == 1;

    if (std::holds_alternative<graph::Gelu>(operation.kind.value)) {
      if (!unary) continue;
      if (const auto* passed = find(demands_, operation.results[0])) {
        for (const OutputDemand d : *passed) insert(operation.inputs[0], d);
      }
      // A GELU only relays demands; it adds none of its own from the catalogue.
      continue;
    }

    if (const auto* view = std::get_if<graph::view::AxisFactorView>(&operation.kind.value)) {
      const graph::TensorShape* input = unary ? shape_of(operation.inputs[0]) : nullptr;
      if (input == nullptr) continue;
      const auto* passed = find(demands_, operation.results[0]);
      if (passed == nullptr) continue;
      const std::size_t rank = input->rank();
      // Grouping survives the view only when it splits the last axis and merges the factor into an
      // axis before the second-to-last, so that the rows stay untouched.
      const bool splits_last = !view->reversed && rank >= 2 && view->split_axis == rank - 1 &&
                               view->merge_axis < rank - 2 && view->output_shape(*input).has_value() &&
                               view->factor <= 65535;
      // The list is copied so that inserting for the input cannot disturb the iteration.
      for (const OutputDemand d : std::vector<OutputDemand>(*passed)) {
        if (view->factor == 1) {
          insert(operation.inputs[0], d);
        } else if (splits_last && std::uint64_t{d.groups} * view->factor < 65536) {
          insert(operation.inputs[0], OutputDemand{d.order, static_cast<std::uint16_t>(d.groups * view->factor),
                                                   d.extent_multiple});
        }
      }
      continue;
    }

    if (may_run_in_fp8(operation, config, catalogue_fp8)) {
      for (std::size_t i = 0; i < operation.inputs.size(); ++i) {
        const AmpOrder order = i == 0 ? AmpOrder::Left : AmpOrder::TransposedLeft;
        // FP8 asks for shard extents in multiples of 32, with input 0 in left order and the other
        // inputs in transposed left order.
        insert(operation.inputs[i], OutputDemand{ElementOrder{ElementOrder::Amp{order}}, 1, 32});
      }
    }
    for (std::size_t i = 0; i < operation.inputs.size(); ++i) {
      const graph::ValueId value = operation.inputs[i];
      const graph::TensorShape* shape = shape_of(value);
      if (shape == nullptr) continue;
      // Passing only this operation limits the result to its own reads. Just the element order of
      // each layout is kept; its partitions do not become a demand.
      for (const auto& l : direct_consumer_layouts(std::span(&operation, 1), value, *shape, config.tile_count)) {
        insert(value, OutputDemand{l.order, 1, 1});
      }
      for (const auto& candidate : config.operator_candidates) {
        const auto* concrete = std::get_if<catalogue::ConcreteOperatorCandidate>(&candidate.value);
        // Only candidates with a fixed format say which order they want; the other policies give
        // no order to ask for.
        if (concrete == nullptr ||
            !std::holds_alternative<catalogue::OperatorFormatPolicy::Concrete>(concrete->format_policy.value)) {
          continue;
        }
        if (!catalogue::operator_matches(operation.kind, concrete->plan.op)) continue;
        // A plan may list fewer inputs than the operation has.
        if (concrete->plan.requirements.inputs.size() <= i) continue;
        insert(value, OutputDemand{concrete->plan.requirements.inputs[i].format.layout.order, 1, 1});
      }
    }
  }
}

void OutputDemands::insert(graph::ValueId value, const OutputDemand& demand) {
  auto& list = demands_[value];
  // The lower bound is the first entry not less than the demand, so an equal entry can only stand
  // there, and inserting at that place keeps the order.
  const auto at = std::lower_bound(list.begin(), list.end(), demand);
  if (at != list.end() && *at == demand) return;
  list.insert(at, demand);
}

// The span views the stored list, so a later insert for the same value may invalidate it.
std::span<const OutputDemand> OutputDemands::of(graph::ValueId value) const {
  const auto it = demands_.find(value);
  if (it == demands_.end()) return {};
  return it->second;
}

void write_debug(zur_common::DebugWriter& w, const OutputDemands& demands) { w.value(demands.all()); }

}  // namespace zur_codegen::mid::candidates::demand
