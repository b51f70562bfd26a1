// Planning of a graph repeat: the body is planned once, as a region of its
// own, for all iterations. Carried parameters are copied first so the loop
// never overwrites them; the entries of an iterated sequence share one
// storage group and their body argument counts `count` times in memory;
// outer operands are brought into the formats the body settled on. The
// definition of `Builder::repeat`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/mid/region_peak_memory.hpp"
#include "zur-codegen/mid/baseline/builder.hpp"
#include "zur-codegen/mid/lowering/ensure_format.hpp"
#include "zur-codegen/mid/primitive.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::baseline {

// Inputs are resolved, body arguments are created and mapped, the body is planned, and only then
// are outer values and yields converted, since planning may change the argument formats.
// Conversions of outer values go into `operations` and run once; conversions of yields go into the
// body and run in each iteration.
template <estimate::cycles::CostModel M>
std::expected<void, LoweringError> Builder<M>::repeat(const graph::Operation& operation,
                                                      std::vector<MidOperation>& operations) {
  const auto& repeat = std::get<graph::Repeat>(operation.kind.value);
  const auto& body = repeat.body;
  const std::size_t carried = repeat.carried_inputs;
  // Body arguments come in the order carried, invariant, iterated. With 2 carried and 1 invariant
  // input, `fixed` is 3: arguments 0 and 1 are carried, 2 is invariant, and argument 3 belongs to
  // the first sequence.
  const std::size_t fixed = carried + repeat.invariant_inputs;
  // The list passed in decides where a conversion runs: before the loop or inside its body.
  const auto convert = [&](MidValueId value, const layout::TensorFormat& format, std::vector<MidOperation>& list) {
    return lowering::ensure_format(value, format, op::OperandMaterialization::Complete, false, operation.id, cost_model,
                                   state, list);
  };
  const auto lookup = [&](graph::ValueId value) -> std::expected<MidValueId, LoweringError> {
    const auto found = value_map.find(value);
    if (found == value_map.end()) return std::unexpected(LoweringError{LoweringError::UnknownValue{value}});
    return found->second;
  };

  std::vector<MidValueId> mapped;
  for (const graph::ValueId input : operation.inputs) {
    auto value = lookup(input);
    if (!value) return std::unexpected(value.error());
    mapped.push_back(*value);
  }
  // The loop works on a copy of a carried parameter.
  for (std::size_t j = 0; j < std::min(carried, mapped.size()); ++j) {
    // A carried value that is not a parameter is used directly, without a copy.
    if (!state.parameters.contains(mapped[j])) continue;
    const MidValue parameter = state.value(mapped[j]);
    const MidValueId copy = state.next_id();
    // The copy keeps the parameter's type and origin but is its own storage group, which separates
    // its memory from the parameter's.
    state.values.push_back(MidValue{.id = copy,
                                    .tile_offset = parameter.tile_offset,
                                    .tensor_type = parameter.tensor_type,
                                    .origin = parameter.origin,
                                    .storage_group = copy});
    operations.push_back(MidOperation{
        .source = operation.id,
        .inputs = {mapped[j]},
        .results = {copy},
        .kind = MidOperationKind{primitive::Primitive{primitive::Primitive::Copy{
            .mapping = primitive::CoordinateMapping{.offsets = {}, .view = std::nullopt}, .reuse_local = false}}},
        .estimated_cycles = 0,
        .estimated_exchange_cycles = 0});
    // From this point the copy stands for the carried input: the body argument, the yield format
    // and the repeat's result are all derived from it.
    mapped[j] = copy;
  }

  std::vector<std::vector<MidValueId>> sequences;
  for (const graph::ValueSequenceId id : repeat.iterated_inputs) {
    std::vector<MidValueId> entries;
    for (const graph::ValueId entry : graph.sequences[id.index].values) {
      auto value = lookup(entry);
      if (!value) return std::unexpected(value.error());
      entries.push_back(*value);
    }
    if (!entries.empty()) {
      // The first entry's group is given to the rest: entries in groups 7, 8 and 9 all end up in
      // group 7.
      const MidValueId group = state.value(entries.front()).storage_group;
      for (const MidValueId entry : entries) state.value(entry).storage_group = group;
    }
    sequences.push_back(std::move(entries));
  }

  // One template value per body argument, in argument order; a sequence is represented by its
  // first entry.
  std::vector<MidValueId> templates = mapped;
  for (const auto& entries : sequences) templates.push_back(entries.front());
  std::vector<MidValueId> arguments;
  for (std::size_t i = 0; i < std::min(templates.size(), body.arguments.size()); ++i) {
    // The argument starts with its template's type but takes the body's own value as origin. The
    // mapping must exist before `region` runs, because the body's operations look up their inputs
    // in `value_map`.
    const MidValueId argument = state.derived_value(templates[i], state.value(templates[i]).tensor_type);
    state.value(argument).origin = body.arguments[i];
    // Passing the automatic mark on lets a consumer inside the body choose the layout; the outer
    // value is converted to that choice after planning.
    if (state.automatic_inputs.contains(templates[i])) state.automatic_inputs.insert(argument);
    if (i >= fixed) multiplicities.insert_or_assign(argument, repeat.count);
    value_map.insert_or_assign(body.arguments[i], argument);
    arguments.push_back(argument);
  }

  // Each yield is cast into its carried value's precision.
  std::vector<layout::Precision> carried_precisions;
  // Position i of this list belongs to yield i, the order in which `plan_operator` looks up the
  // precision of a region output.
  for (std::size_t i = 0; i < std::min(body.yields.size(), mapped.size()); ++i) {
    carried_precisions.push_back(state.value(mapped[i]).tensor_type.format.precision);
  }
  auto planned = region(body.operations, body.yields, body.value_shapes, carried_precisions);
  if (!planned) return std::unexpected(planned.error());
  std::vector<MidOperation> body_operations = std::move(*planned);

  // The body may have retargeted its automatic arguments: the outer values
  // follow them.
  const auto argument_format = [&](std::size_t i) { return state.value(arguments[i]).tensor_type.format; };
  // Carried values are skipped: they keep their format, and the yields are converted to it
  // instead. An invariant input is converted ahead of the loop, so the cost is paid once and not
  // per iteration.
  for (std::size_t k = carried; k < std::min(fixed, std::min(mapped.size(), arguments.size())); ++k) {
    mapped[k] = convert(mapped[k], argument_format(k), operations);
  }
  std::vector<std::vector<MidValueId>> iterated;
  for (std::size_t q = 0; q < sequences.size(); ++q) {
    std::vector<MidValueId> converted;
    for (const MidValueId entry : sequences[q]) {
      // Entries of sequence q follow argument `fixed + q`: with `fixed` 3, the second sequence
      // takes the format of argument 4. Each entry is converted, since the single planned body
      // reads them all through that argument.
      converted.push_back(fixed + q < arguments.size() ? convert(entry, argument_format(fixed + q), operations) : entry);
    }
    iterated.push_back(std::move(converted));
  }

  // Looked up only now, because planning the body is what maps its yields. Converting yield i to
  // the format of carried value i lets the next iteration start from the format the first one had.
  // This must precede the memory and cycle estimates so that they include the conversions.
  std::vector<MidValueId> yields;
  for (std::size_t i = 0; i < body.yields.size(); ++i) {
    auto value = lookup(body.yields[i]);
    if (!value) return std::unexpected(value.error());
    yields.push_back(i < mapped.size() ? convert(*value, state.value(mapped[i]).tensor_type.format, body_operations)
                                       : *value);
  }

  // An argument that is a parameter stays live to the end of the body, so the peak counts its
  // memory even after its last read.
  std::vector<MidValueId> live_out = yields;
  for (const MidValueId argument : arguments) {
    if (state.parameters.contains(argument)) live_out.push_back(argument);
  }
  const auto peak_memory = estimate::mid::region_peak_memory_with_multiplicity(config, arguments, body_operations,
                                                                               live_out, state.values, multiplicities);
  // Totals for one iteration, multiplied by the count further down: a body of 300 cycles repeated
  // 12 times gives 3600. Saturating arithmetic pins an overflow at the maximum, where wrapping
  // would make a huge loop look cheap.
  std::uint64_t cycles = 0;
  std::uint64_t exchange = 0;
  for (const auto& body_operation : body_operations) {
    cycles = zur_common::saturating_add(cycles, body_operation.estimated_cycles);
    exchange = zur_common::saturating_add(exchange, body_operation.estimated_exchange_cycles);
  }

  std::vector<MidValueId> results;
  // Result j takes the type of input j, which is also the type yield j was converted to. This must
  // be done before `mapped` is moved into the repeat.
  for (std::size_t j = 0; j < std::min(operation.results.size(), std::min(fixed, mapped.size())); ++j) {
    const MidValueId result = state.derived_value(mapped[j], state.value(mapped[j]).tensor_type);
    state.value(result).origin = operation.results[j];
    value_map.insert_or_assign(operation.results[j], result);
    results.push_back(result);
  }

  const std::uint64_t count = repeat.count;
  operations.push_back(MidOperation{
      .source = operation.id,
      .inputs = std::move(mapped),
      .results = std::move(results),
      .kind = MidOperationKind{MidRepeat{.count = repeat.count,
                                         .carried_inputs = repeat.carried_inputs,
                                         .invariant_inputs = repeat.invariant_inputs,
                                         .iterated_inputs = std::move(iterated),
                                         .body = MidRegion{.arguments = std::move(arguments),
                                                           .operations = std::move(body_operations),
                                                           .yields = std::move(yields),
                                                           .estimated_cycles = cycles,
                                                           .peak_memory = peak_memory}}},
      .estimated_cycles = zur_common::saturating_mul(cycles, count),
      .estimated_exchange_cycles = zur_common::saturating_mul(exchange, count)});
  return {};
}

}  // namespace zur_codegen::mid::baseline
