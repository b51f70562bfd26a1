/*
 * Supplies the steps around plan expansion for one operation: what its consumers allow or ask for,
 * how expanded plans are merged, and which conversions of the inputs are acceptable. The
 * constructor and the grouping step look ahead to the sole consumer of the first result, while
 * merging uses the same use counts to decide which inputs may be overwritten. The free functions
 * at the end work on finished plan lists, first by removing plans that would transpose fixed
 * inputs, then by choosing between complete and streamed operands.
 */
#include "zur-codegen/mid/candidates/search/candidate_search.hpp"

#include <algorithm>
#include <set>
#include <variant>

#include "zur-codegen/mid/candidates/orientation_class.hpp"
#include "zur-codegen/mid/candidates/unique_plans.hpp"
#include "zur-codegen/mid/catalogue.hpp"

namespace zur_codegen::mid::candidates::search {
namespace {

using layout::AmpOrder;
using layout::BlockMajorOrder;
using layout::ElementOrder;

std::size_t uses_of(const ValueUses& uses, graph::ValueId value) {
  const auto it = uses.find(value);
  return it == uses.end() ? 0 : it->second;
}

// The first of `operations` that reads `value`.
const graph::Operation* first_reader(std::span<const graph::Operation> operations, graph::ValueId value) {
  for (const auto& operation : operations) {
    if (std::find(operation.inputs.begin(), operation.inputs.end(), value) != operation.inputs.end()) return &operation;
  }
  return nullptr;
}

// The single consumer of `value` among `later`, when it is its only use.
const graph::Operation* sole_consumer(std::span<const graph::Operation> later, const ValueUses& uses,
                                      graph::ValueId value) {
  // A value with one counted use may still have no reader among the later operations, so the
  // result can be null even after this test and callers must check it.
  if (uses_of(uses, value) != 1) return nullptr;
  return first_reader(later, value);
}

bool is_transposed_matrix(const ElementOrder& order) {
  const auto* blocked = std::get_if<ElementOrder::BlockMajor>(&order.value);
  return blocked != nullptr && std::holds_alternative<BlockMajorOrder::TransposedMatrix>(blocked->order.value);
}

bool is_amp(const ElementOrder& order, AmpOrder which) {
  const auto* amp = std::get_if<ElementOrder::Amp>(&order.value);
  return amp != nullptr && amp->order == which;
}

bool is_row_major(const ElementOrder& order) { return std::holds_alternative<ElementOrder::RowMajor>(order.value); }

bool is_f32(const layout::Precision& p) { return std::holds_alternative<layout::Precision::F32>(p.value); }

bool same_class(const ElementOrder& a, const ElementOrder& b) {
  const auto x = orientation_class(a);
  const auto y = orientation_class(b);
  // An order without an orientation class matches nothing, not even another order without one.
  return x && y && *x == *y;
}

// Whether bringing an input stored as `have` into `want` transposes panels.
bool needs_transposition(const layout::TensorFormat& have, const op::OperandRequirement& want,
                         ConversionStreamingPolicy streaming) {
  const ElementOrder& o = have.layout.order;
  const ElementOrder& p = want.format.layout.order;
  // A transposed block-major target counts from any stored order, but a TransposedRight AMP target
  // only when the input is not row-major. Row-major data going to TransposedRight therefore never
  // counts as a transposition here.
  const bool transposed = is_transposed_matrix(p) || (is_amp(p, AmpOrder::TransposedRight) && !is_row_major(o));
  if (o == p || !transposed) return false;
  if (streaming == ConversionStreamingPolicy::Always) return true;
  // Outside the Always policy, a transposed target is accepted when the input is already blocked
  // in the same orientation class and keeps a precision other than F32. A row-major input bound
  // for a transposed matrix fails this and is reported as needing transposition.
  const bool cheap = !is_row_major(o) && have.precision == want.format.precision && !is_f32(have.precision) &&
                     same_class(o, p);
  return !cheap;
}

// An input whose conversion can only be done once the whole input exists.
bool must_materialize(const layout::TensorFormat& have, const op::OperandRequirement& want) {
  const ElementOrder& o = have.layout.order;
  const ElementOrder& p = want.format.layout.order;
  // All conditions must hold: same precision, not F32, stored in a class B order other than
  // row-major, and bound for a different, transposed order. Changing any one of them allows the
  // operand to be streamed, as far as this test goes.
  return have.precision == want.format.precision && !is_f32(have.precision) && !is_row_major(o) &&
         orientation_class(o) == OrientationClass::B && p != o &&
         (is_transposed_matrix(p) || is_amp(p, AmpOrder::TransposedRight));
}

}  // namespace

CandidateSearch::CandidateSearch(const graph::Operation& operation, std::span<const graph::Operation> later_operations,
                                 bool region_output, const ValueUses& value_uses, const PipelineConfig& config,
                                 const demand::OutputDemands& demands)
    : operation(operation), later_operations(later_operations), value_uses(value_uses), config(config), demands(demands) {
  if (operation.results.empty()) return;
  // A region output has no consumer in this region to suit, so its layout is left open at once.
  // Otherwise it is open only when the sole consumer matches a catalogue entry that takes its
  // input's layout as it comes.
  if (region_output) {
    unconstrained_output = true;
    return;
  }
  const graph::Operation* consumer = sole_consumer(later_operations, value_uses, operation.results[0]);
  if (consumer == nullptr) return;
  unconstrained_output =
      std::any_of(config.operator_candidates.begin(), config.operator_candidates.end(),
                  [&](const catalogue::OperatorCandidate& candidate) {
                    const auto* concrete = std::get_if<catalogue::ConcreteOperatorCandidate>(&candidate.value);
                    return concrete != nullptr &&
                           std::holds_alternative<catalogue::OperatorFormatPolicy::PreserveInputLayout>(
                               concrete->format_policy.value) &&
                           catalogue::operator_matches(consumer->kind, concrete->plan.op);
                  });
}

bool CandidateSearch::has_per_batch_right_operand(std::span<const layout::TensorType> inputs) const {
  if (!std::holds_alternative<graph::GemmOptions>(operation.kind.value) || inputs.size() < 2) return false;
  const auto& right = inputs[1].shape.dims;
  // Looks at the batch dimensions before the last two. A right operand of [4, 1, 64, 64] counts as
  // per batch, while [1, 1, 64, 64] does not. The size test comes first because it keeps end() - 2
  // within the range.
  return right.size() > 2 && std::any_of(right.begin(), right.end() - 2, [](std::uint32_t d) { return d != 1; });
}

std::vector<std::optional<demand::GroupedOutputLayout>> CandidateSearch::grouped_layouts(
    const graph::TensorShape& output) const {
  // The set removes repeated counts and puts them in ascending order, so the entries do not depend
  // on the order of the demands.
  std::set<std::uint16_t> counts;
  if (!operation.results.empty()) {
    const graph::ValueId result = operation.results[0];
    for (const auto& d : demands.of(result)) {
      if (d.groups >= 2) counts.insert(d.groups);
    }
    const graph::Operation* consumer = sole_consumer(later_operations, value_uses, result);
    const auto* view = consumer ? std::get_if<graph::view::AxisFactorView>(&consumer->kind.value) : nullptr;
    // A view that splits the last axis and merges into axis 0 suggests its own factor as a group
    // count. For an output of [128, 768] and a factor of 12, 768 divides evenly and 12 is added.
    // The rank and factor tests must precede the modulo, which reads the last dimension and
    // divides by the factor.
    if (view != nullptr && !view->reversed && view->merge_axis == 0 && output.rank() >= 1 &&
        view->split_axis == output.rank() - 1 && view->factor >= 1 && view->factor <= 65535 &&
        output.dims.back() % view->factor == 0) {
      counts.insert(static_cast<std::uint16_t>(view->factor));
    }
  }
  std::vector<std::optional<demand::GroupedOutputLayout>> entries;
  for (const std::uint16_t g : counts) entries.push_back(demand::GroupedOutputLayout{.column_block = 16, .groups = g});
  // The list is never empty: with no group counts it holds one empty entry, so a caller that loops
  // over it still makes one ungrouped pass.
  if (entries.empty()) entries.push_back(std::nullopt);
  return entries;
}

void CandidateSearch::merge(std::vector<op::OperatorPlan> expanded, const std::vector<bool>& parameters,
                            std::vector<op::OperatorPlan>& plans) const {
  UniquePlans unique(plans);
  for (auto& plan : expanded) {
    if (auto* aliasing = std::get_if<op::OutputAliasing::MayAliasInputs>(&plan.requirements.output_aliasing.value)) {
      // An input may give its storage to the result only if this is its single use and it is not a
      // parameter, as otherwise a later reader would find it overwritten. Trimming comes before
      // the append, so uniqueness is judged on the plan as it will be kept.
      std::erase_if(aliasing->inputs, [&](std::uint16_t i) {
        const bool parameter = i < parameters.size() && parameters[i];
        return parameter || i >= operation.inputs.size() || uses_of(value_uses, operation.inputs[i]) != 1;
      });
    }
    unique.append(std::move(plan));
  }
}

void remove_transposing_plans(std::vector<op::OperatorPlan>& plans, std::span<const layout::TensorType> inputs,
                              const std::vector<bool>& automatic_inputs, ConversionStreamingPolicy streaming) {
  std::erase_if(plans, [&](const op::OperatorPlan& plan) {
    const std::size_t count = std::min({plan.requirements.inputs.size(), inputs.size(), automatic_inputs.size()});
    for (std::size_t i = 0; i < count; ++i) {
      // Inputs marked automatic are exempt, whatever layout they have now. One fixed input that
      // needs a transposition is enough to remove the plan, and the list may end up empty.
      if (!automatic_inputs[i] && needs_transposition(inputs[i].format, plan.requirements.inputs[i], streaming)) {
        return true;
      }
    }
    return false;
  });
}

std::vector<op::OperatorPlan> with_streaming_variants(const std::vector<op::OperatorPlan>& plans,
                                                      std::span<const layout::TensorType> inputs,
                                                      ConversionStreamingPolicy streaming) {
  std::vector<op::OperatorPlan> out;
  for (const auto& plan : plans) {
    op::OperatorPlan complete = plan;
    // The complete form is the plan with streaming turned off for all its inputs, and it is the
    // baseline the choices below start from.
    for (auto& input : complete.requirements.inputs) input.materialization = op::OperandMaterialization::Complete;
    const std::size_t count = std::min(plan.requirements.inputs.size(), inputs.size());
    bool copy_only = false;
    for (std::size_t i = 0; i < count && !copy_only; ++i) {
      // One input that must exist as a whole rules out streaming for the entire plan, even under
      // the Always policy, because this test is checked first below.
      copy_only = must_materialize(inputs[i].format, plan.requirements.inputs[i]);
    }
    if (copy_only || streaming == ConversionStreamingPolicy::Never) {
      out.push_back(std::move(complete));
    } else if (streaming == ConversionStreamingPolicy::Always) {
      out.push_back(plan);
    } else if (complete == plan) {
      // A plan that streams nothing equals its complete form and is added once. Otherwise both go
      // in, complete form first, so under this policy one plan yields one or two entries.
      out.push_back(std::move(complete));
    } else {
      out.push_back(std::move(complete));
      out.push_back(plan);
    }
  }
  return out;
}

}  // namespace zur_codegen::mid::candidates::search
