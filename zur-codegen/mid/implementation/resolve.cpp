/*
 * Rewrites a region of planned operators, conversions, loops and primitives so that each planned
 * operator is replaced by the operations of its implementation. `resolve_region` first collects
 * the values that must really exist, then handles the operations in order through one
 * `RegionResolution`, and at the end passes the new list to `copy::compose`. Loop bodies go
 * through the same function recursively. Nested regions share the value list, which only grows
 * here, but each has its own substitutions and its own operation list. Any step that fails makes
 * the whole resolution none.
 */
#include "zur-codegen/mid/implementation/resolve.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "zur-codegen/mid/copy.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::mid::implementation {

namespace {

using primitive::Primitive;

constexpr const char* kTarget = "zur_codegen::mid::implementation";

// The state of one region's resolution.
struct RegionResolution {
  // Shared with the enclosing and nested regions, so that ids stay unique across them. An id is a
  // position in this vector.
  std::vector<MidValue>& values;
  const Implementer& implementer;
  // Values read by something other than a planned operator, and the outputs.
  std::set<MidValueId> directly_read;
  // The result of a dropped conversion -> the value it stood for.
  std::map<MidValueId, MidValueId> substitutions;
  // The rewritten region, in execution order: whatever a step reads must be appended before it.
  std::vector<MidOperation> operations;

  // One lookup is enough, because a target is itself substituted before it is stored.
  MidValueId substitute(MidValueId id) const {
    const auto found = substitutions.find(id);
    return found == substitutions.end() ? id : found->second;
  }

  bool valid(MidValueId id) const { return id.index < values.size(); }

  // A copy of `value` under a fresh id that is its own storage group.
  std::optional<MidValueId> append_value(MidValue value) {
    // The new id is the current size, which is where `push_back` puts the value; none once that no
    // longer fits in 32 bits.
    const auto index = zur_common::checked_cast<std::uint32_t>(values.size());
    if (!index) return std::nullopt;
    value.id = MidValueId{*index};
    value.storage_group = value.id;
    // This can relocate the elements, so callers copy what they need from `values` and hold no
    // reference across the call.
    values.push_back(std::move(value));
    return MidValueId{*index};
  }

  bool conversion(const MidOperation& operation, const op::ConversionPlan& plan);
  bool repeat(const MidOperation& operation, const MidRepeat& loop);
  bool operator_step(const MidOperation& operation, const OperatorOperation& planned);
  bool inline_operations(const MidOperation& operation, const MidProgram& implementation,
                         const std::vector<std::optional<MidValueId>>& correspondence);
};

bool RegionResolution::conversion(const MidOperation& operation, const op::ConversionPlan& plan) {
  const bool slices = plan.output.materialization == op::OperandMaterialization::DispatchSlices;
  // A conversion can be dropped only if planned operators are its sole readers, as they alone look
  // their inputs up through `substitute`.
  const bool read_directly = std::ranges::any_of(operation.results, [&](MidValueId id) {
    return directly_read.contains(id);
  });
  if (slices && !read_directly && !operation.inputs.empty() && !operation.results.empty()) {
    // Operators read the source directly; chains of dropped conversions lead
    // back to the earliest source.
    substitutions[operation.results[0]] = substitute(operation.inputs[0]);
    return true;
  }
  // Here some reader needs the stored value, or slices were not asked for, so the conversion stays
  // and produces its output in full.
  MidOperation kept = operation;
  std::get<op::ConversionPlan>(kept.kind.value).output.materialization = op::OperandMaterialization::Complete;
  operations.push_back(std::move(kept));
  return true;
}

bool RegionResolution::repeat(const MidOperation& operation, const MidRepeat& loop) {
  // The yields serve as the body's outputs, so a conversion that feeds one of them is kept inside
  // the loop.
  auto body = resolve_region(loop.body.operations, values, loop.body.yields, implementer);
  if (!body) return false;
  MidOperation kept = operation;
  std::get<MidRepeat>(kept.kind.value).body.operations = std::move(*body);
  operations.push_back(std::move(kept));
  return true;
}

bool RegionResolution::operator_step(const MidOperation& operation, const OperatorOperation& planned) {
  std::vector<MidValueId> inputs;
  inputs.reserve(operation.inputs.size());
  for (MidValueId id : operation.inputs) inputs.push_back(substitute(id));
  if (operation.results.empty()) return false;
  // Ids are checked before the first use as an index into `values`.
  if (!std::ranges::all_of(inputs, [&](MidValueId id) { return valid(id); })) return false;
  if (!std::ranges::all_of(operation.results, [&](MidValueId id) { return valid(id); })) return false;

  std::vector<layout::TensorType> input_types;
  input_types.reserve(inputs.size());
  // The types are those of the substituted inputs, which can be in a different format from the
  // ones the operator was planned with.
  for (MidValueId id : inputs) input_types.push_back(values[id.index].tensor_type);
  const layout::TensorType output_type = values[operation.results[0].index].tensor_type;

  std::shared_ptr<const MidProgram> implementation;
  // The stored implementation was made for the operator's own inputs. Once a dropped conversion
  // has replaced one of them, the program has to be built again for the actual types.
  if (inputs == operation.inputs && planned.implementation) {
    implementation = planned.implementation;
  } else {
    implementation = implementer(planned.plan, input_types, output_type);
  }
  if (!implementation) {
    ZUR_LOG(Debug, kTarget, "cannot resolve operator implementation", zur_common::log::field("source", operation.source),
            zur_common::log::field("plan", planned.plan), zur_common::log::field("inputs", input_types),
            zur_common::log::field("output", output_type));
    return false;
  }

  // New values take the rotation of the tiles the operator runs on: those of
  // a GEMM's stationary operand, otherwise those of the result.
  std::uint16_t rotation = values[operation.results[0].index].tile_offset;
  if (const auto* gemm = std::get_if<op::OperatorDispatch::BlockedGemm>(&planned.plan.dispatch.value)) {
    // The stationary operand is the left matrix in the normal orientation and the right one
    // otherwise, the same choice that the GEMM expansion makes.
    const std::size_t position = gemm->orientation == op::GemmOrientation::Normal ? 0 : 1;
    if (position >= inputs.size()) return false;
    rotation = values[inputs[position].index].tile_offset;
  }

  // Maps each value of the implementation to one of the region. If its inputs 0 and 1 stand for
  // region values 7 and 9 and its output 4 for 12, then 2 and 3 are still unmapped and get fresh
  // ids below.
  std::vector<std::optional<MidValueId>> correspondence(implementation->values.size());
  for (std::size_t i = 0; i < std::min(implementation->inputs.size(), inputs.size()); ++i) {
    const MidValueId inner = implementation->inputs[i].value;
    if (inner.index >= correspondence.size()) return false;
    correspondence[inner.index] = inputs[i];
  }
  for (std::size_t i = 0; i < std::min(implementation->outputs.size(), operation.results.size()); ++i) {
    const MidValueId inner = implementation->outputs[i];
    if (inner.index >= correspondence.size()) return false;
    correspondence[inner.index] = operation.results[i];
  }
  // Intermediate values are attributed to the graph value that the operator's first result comes
  // from.
  const graph::ValueId origin = values[operation.results[0].index].origin;
  for (std::size_t index = 0; index < implementation->values.size(); ++index) {
    // Inputs and outputs already have their region value; only the intermediates need a new one.
    if (correspondence[index]) continue;
    const auto id = append_value(MidValue{.id = {},
                                          .tile_offset = rotation,
                                          .tensor_type = implementation->values[index].tensor_type,
                                          .origin = origin,
                                          .storage_group = {}});
    if (!id) return false;
    correspondence[index] = *id;
  }
  return inline_operations(operation, *implementation, correspondence);
}

bool RegionResolution::inline_operations(const MidOperation& operation, const MidProgram& implementation,
                                         const std::vector<std::optional<MidValueId>>& correspondence) {
  // Rewrites the ids in place and fails on one that is out of range or unmapped. The lists belong
  // to a copy of the step, so the implementation, which may be shared, stays unchanged.
  const auto translate = [&](std::vector<MidValueId>& ids) {
    for (MidValueId& id : ids) {
      if (id.index >= correspondence.size() || !correspondence[id.index]) return false;
      id = *correspondence[id.index];
    }
    return true;
  };
  for (const MidOperation& inner : implementation.operations) {
    MidOperation step = inner;
    step.source = operation.source;
    if (!translate(step.inputs) || !translate(step.results)) return false;

    const auto* primitive = std::get_if<Primitive>(&step.kind.value);
    const auto* compute = primitive == nullptr ? nullptr : std::get_if<Primitive::Compute>(&primitive->value);
    // Only compute primitives need their operands aligned; other operations are taken over with
    // their ids translated.
    if (compute != nullptr && !step.results.empty()) {
      // A kernel reads its operands on the tiles of its result: operands
      // rotated differently are first copied onto those tiles.
      const std::uint16_t rotation = values[step.results[0].index].tile_offset;
      for (std::size_t position = 0; position < std::min(step.inputs.size(), compute->operands.size()); ++position) {
        const MidValueId original = step.inputs[position];
        if (values[original.index].tile_offset == rotation) continue;
        // The copy has the same type and origin and differs only in its tile offset. A value read
        // at two positions is copied once for each.
        MidValue rotated = values[original.index];
        rotated.tile_offset = rotation;
        const auto id = append_value(std::move(rotated));
        if (!id) return false;
        // Appended ahead of the compute that reads it, which is pushed only after all its operands
        // have been handled.
        operations.push_back(MidOperation{
            .source = operation.source,
            .inputs = {original},
            .results = {*id},
            .kind = MidOperationKind{Primitive{Primitive::Copy{.mapping = {}, .reuse_local = true}}},
            .estimated_cycles = 0,
            .estimated_exchange_cycles = 0});
        step.inputs[position] = *id;
      }
    }
    operations.push_back(std::move(step));
  }
  return true;
}

}  // namespace

std::optional<std::vector<MidOperation>> resolve_region(std::span<const MidOperation> operations,
                                                        std::vector<MidValue>& values,
                                                        std::span<const MidValueId> outputs,
                                                        const Implementer& implementer) {
  RegionResolution region{.values = values, .implementer = implementer, .directly_read = {}, .substitutions = {},
                          .operations = {}};
  region.directly_read.insert(outputs.begin(), outputs.end());
  // This needs a full pass of its own: whether a conversion can go depends on readers that come
  // after it. Planned operators are left out because they can read the conversion's source
  // instead.
  for (const MidOperation& operation : operations) {
    if (std::holds_alternative<OperatorOperation>(operation.kind.value)) continue;
    for (MidValueId id : operation.read_values()) region.directly_read.insert(id);
  }

  for (const MidOperation& operation : operations) {
    bool resolved = true;
    if (std::holds_alternative<Primitive>(operation.kind.value)) {
      region.operations.push_back(operation);
    } else if (const auto* conversion = std::get_if<op::ConversionPlan>(&operation.kind.value)) {
      resolved = region.conversion(operation, *conversion);
    } else if (const auto* loop = std::get_if<MidRepeat>(&operation.kind.value)) {
      resolved = region.repeat(operation, *loop);
    } else {
      resolved = region.operator_step(operation, std::get<OperatorOperation>(operation.kind.value));
    }
    if (!resolved) return std::nullopt;
  }

  // Runs last because only now are the copies of all inlined operators in the list. Loop bodies
  // have already had their own pass inside `repeat`.
  copy::compose(region.operations, values, outputs);
  return std::move(region.operations);
}

std::optional<MidProgram> resolve(MidProgram program, const Implementer& implementer) {
  // New values are added directly to `program.values`, while the operations are built apart and
  // stored only on success. After a failure the extended program is discarded, since it was taken
  // by value.
  auto operations = resolve_region(program.operations, program.values, program.outputs, implementer);
  if (!operations) return std::nullopt;
  program.operations = std::move(*operations);
  return program;
}

}  // namespace zur_codegen::mid::implementation
