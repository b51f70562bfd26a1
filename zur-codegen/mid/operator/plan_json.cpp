#include "zur-codegen/mid/operator/plan_json.hpp"

#include <string_view>
#include <utility>

#include "zur-codegen/graph/graph_json.hpp"
#include "zur-codegen/mid/layout/format_json.hpp"
#include "zur-codegen/mid/operator/operator_json.hpp"

namespace zur_codegen::mid::op {

namespace json = zur_common::json;

namespace {

constexpr std::string_view kStagingNames[] = {"Direct", "MatchRemote"};
constexpr std::string_view kMaterializationNames[] = {"Complete", "DispatchSlices"};

}  // namespace

void write_json(json::Writer& w, LocalOperandStaging staging) {
  w.unit_variant(kStagingNames[static_cast<std::size_t>(staging)]);
}

json::Status read_json(json::Reader& r, LocalOperandStaging& staging) {
  return r.read_enum("enum LocalOperandStaging", kStagingNames, staging);
}

void write_json(json::Writer& w, OperandMaterialization materialization) {
  w.unit_variant(kMaterializationNames[static_cast<std::size_t>(materialization)]);
}

json::Status read_json(json::Reader& r, OperandMaterialization& materialization) {
  return r.read_enum("enum OperandMaterialization", kMaterializationNames, materialization);
}

void write_json(json::Writer& w, const OperandRequirement& requirement) {
  w.begin_object();
  w.field("format", requirement.format);
  w.field("alignment", requirement.alignment);
  w.field("access_tail_bytes", requirement.access_tail_bytes);
  w.field("local_staging", requirement.local_staging);
  w.field("materialization", requirement.materialization);
  w.end_object();
}

json::Status read_json(json::Reader& r, OperandRequirement& requirement) {
  static constexpr json::Field kFields[] = {
      {"format"}, {"alignment"}, {"access_tail_bytes"}, {"local_staging"}, {"materialization"}};
  return r.read_fields("struct OperandRequirement", kFields, requirement.format, requirement.alignment,
                       requirement.access_tail_bytes, requirement.local_staging, requirement.materialization);
}

void write_json(json::Writer& w, const OutputAliasing& aliasing) {
  if (const auto* inputs = std::get_if<OutputAliasing::MayAliasInputs>(&aliasing.value)) {
    w.begin_variant("MayAliasInputs");
    w.write(inputs->inputs);
    w.end_variant();
    return;
  }
  w.unit_variant("Fresh");
}

json::Status read_json(json::Reader& r, OutputAliasing& aliasing) {
  static constexpr json::VariantName kVariants[] = {{"Fresh"}, {"MayAliasInputs", true}};
  return r.read_variant("enum OutputAliasing", kVariants, [&](std::size_t index) -> json::Status {
    if (index == 0) {
      aliasing.value = OutputAliasing::Fresh{};
      return {};
    }
    OutputAliasing::MayAliasInputs inputs;
    if (auto s = r.read(inputs.inputs); !s) return s;
    aliasing.value = std::move(inputs);
    return {};
  });
}

void write_json(json::Writer& w, const MemoryOperand& operand) {
  if (const auto* input = std::get_if<MemoryOperand::Input>(&operand.value)) {
    w.begin_variant("Input");
    w.unsigned_integer(input->index);
    w.end_variant();
    return;
  }
  w.unit_variant("Output");
}

json::Status read_json(json::Reader& r, MemoryOperand& operand) {
  static constexpr json::VariantName kVariants[] = {{"Output"}, {"Input", true}};
  return r.read_variant("enum MemoryOperand", kVariants, [&](std::size_t index) -> json::Status {
    if (index == 0) {
      operand.value = MemoryOperand::Output{};
      return {};
    }
    MemoryOperand::Input input{};
    if (auto s = r.read(input.index); !s) return s;
    operand.value = input;
    return {};
  });
}

void write_json(json::Writer& w, const StorageRequirements& requirements) {
  w.begin_object();
  w.field("inputs", requirements.inputs);
  w.field("output", requirements.output);
  w.field("output_aliasing", requirements.output_aliasing);
  w.field("distinct_elements", requirements.distinct_elements);
  w.end_object();
}

json::Status read_json(json::Reader& r, StorageRequirements& requirements) {
  static constexpr json::Field kFields[] = {{"inputs"}, {"output"}, {"output_aliasing"}, {"distinct_elements"}};
  return r.read_fields("struct StorageRequirements", kFields, requirements.inputs, requirements.output,
                       requirements.output_aliasing, requirements.distinct_elements);
}

void write_json(json::Writer& w, const DeferredOutputPlan& plan) {
  w.begin_object();
  w.field("source_input", plan.source_input);
  w.field("transform", plan.transform);
  w.field("unfused_cycles", plan.unfused_cycles);
  w.field("unfused_exchange_cycles", plan.unfused_exchange_cycles);
  w.end_object();
}

json::Status read_json(json::Reader& r, DeferredOutputPlan& plan) {
  static constexpr json::Field kFields[] = {
      {"source_input"}, {"transform"}, {"unfused_cycles"}, {"unfused_exchange_cycles"}};
  return r.read_fields("struct DeferredOutputPlan", kFields, plan.source_input, plan.transform, plan.unfused_cycles,
                       plan.unfused_exchange_cycles);
}

void write_json(json::Writer& w, const OperatorPlan& plan) {
  w.begin_object();
  w.field("operator", plan.op);
  w.field("dispatch", plan.dispatch);
  w.field("requirements", plan.requirements);
  w.field("deferred_output", plan.deferred_output);
  w.end_object();
}

json::Status read_json(json::Reader& r, OperatorPlan& plan) {
  // A plan without "deferred_output" has none; the array form still needs its element.
  static constexpr json::Field kFields[] = {
      {"operator"}, {"dispatch"}, {"requirements"}, {"deferred_output", json::Presence::MayOmitKey}};
  OperatorPlan fresh;
  if (auto s = r.read_fields("struct OperatorPlan", kFields, fresh.op, fresh.dispatch, fresh.requirements,
                             fresh.deferred_output);
      !s) {
    return s;
  }
  plan = std::move(fresh);
  return {};
}

}  // namespace zur_codegen::mid::op
