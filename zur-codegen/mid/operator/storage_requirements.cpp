/*
 * Writes the debug text and the hash input of storage requirements. The functions for whole
 * records hand their parts to the overloads for those parts, so a hashed requirement becomes one
 * flat run of words in declaration order. Variants put the index of their alternative first and
 * lists put their length first, which keeps the boundaries visible in that run. A field added to
 * one of these structs joins the defaulted equality by itself, but reaches the text and the hash
 * only when it is added here.
 */
#include "zur-codegen/mid/operator/storage_requirements.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::op {

void write_debug(zur_common::DebugWriter& w, LocalOperandStaging staging) {
  // The test is two-way, so a third enumerator would print as MatchRemote until it gets a case of
  // its own.
  w.unit(staging == LocalOperandStaging::Direct ? "Direct" : "MatchRemote");
}

void write_debug(zur_common::DebugWriter& w, OperandMaterialization materialization) {
  w.unit(materialization == OperandMaterialization::Complete ? "Complete" : "DispatchSlices");
}

void write_debug(zur_common::DebugWriter& w, const OperandRequirement& requirement) {
  w.record("OperandRequirement")
      .field("format", requirement.format)
      .field("alignment", requirement.alignment)
      .field("access_tail_bytes", requirement.access_tail_bytes)
      .field("local_staging", requirement.local_staging)
      .field("materialization", requirement.materialization)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const OutputAliasing& aliasing) {
  const auto* may = std::get_if<OutputAliasing::MayAliasInputs>(&aliasing.value);
  if (may == nullptr) return w.unit("Fresh");
  w.tuple("MayAliasInputs").item(may->inputs).finish();
}

void write_debug(zur_common::DebugWriter& w, const MemoryOperand& operand) {
  const auto* input = std::get_if<MemoryOperand::Input>(&operand.value);
  if (input == nullptr) return w.unit("Output");
  w.tuple("Input").item(input->index).finish();
}

void write_debug(zur_common::DebugWriter& w, const StorageRequirements& requirements) {
  w.record("StorageRequirements")
      .field("inputs", requirements.inputs)
      .field("output", requirements.output)
      .field("output_aliasing", requirements.output_aliasing)
      .field("distinct_elements", requirements.distinct_elements)
      .finish();
}

void hash_append(layout::Hasher& h, const OperandRequirement& requirement) {
  hash_append(h, requirement.format);
  h.word(requirement.alignment);
  h.word(requirement.access_tail_bytes);
  h.word(static_cast<std::uint8_t>(requirement.local_staging));
  h.word(static_cast<std::uint8_t>(requirement.materialization));
}

void hash_append(layout::Hasher& h, const OutputAliasing& aliasing) {
  h.word(aliasing.value.index());
  if (const auto* may = std::get_if<OutputAliasing::MayAliasInputs>(&aliasing.value)) {
    // MayAliasInputs([0, 1]) appends 1, 2, 0, 1. The order of the inputs counts, as it does for
    // equality.
    h.word(may->inputs.size());
    for (const auto input : may->inputs) h.word(input);
  }
}

void hash_append(layout::Hasher& h, const MemoryOperand& operand) {
  // Output appends the single word 0, while Input(1) appends 1 and 1.
  h.word(operand.value.index());
  if (const auto* input = std::get_if<MemoryOperand::Input>(&operand.value)) h.word(input->index);
}

void hash_append(layout::Hasher& h, const StorageRequirements& requirements) {
  h.word(requirements.inputs.size());
  for (const auto& input : requirements.inputs) hash_append(h, input);
  hash_append(h, requirements.output);
  hash_append(h, requirements.output_aliasing);
  h.word(requirements.distinct_elements.size());
  for (const auto& group : requirements.distinct_elements) {
    // The inner length separates groupings of the same operands: [[a], [b, c]] and [[a, b], [c]]
    // both hold two groups and would otherwise append the same words.
    h.word(group.size());
    for (const auto& operand : group) hash_append(h, operand);
  }
}

}  // namespace zur_codegen::mid::op
