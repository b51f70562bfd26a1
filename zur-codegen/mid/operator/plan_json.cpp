/*
 * Maps plans to and from JSON through constant descriptors: a record lists a struct's keys with
 * the member each one fills, and a tagged descriptor lists the alternatives of a variant. The
 * paired `write_json` and `read_json` overloads forward to the same descriptor or name table,
 * which keeps the two directions in step. Nested members go through the overloads for their own
 * types, some defined here and others in the graph, layout and operator JSON headers. A key or
 * name changed here no longer matches checkpoints already stored.
 */
#include "zur-codegen/mid/operator/plan_json.hpp"

#include <string_view>
#include <utility>

#include "zur-codegen/graph/graph_json.hpp"
#include "zur-codegen/mid/layout/format_json.hpp"
#include "zur-codegen/mid/operator/operator_json.hpp"
#include "zur-common/json/record.hpp"
#include "zur-common/json/tagged.hpp"

namespace zur_codegen::mid::op {

namespace json = zur_common::json;

namespace {

// Indexed by the enumerator's numeric value, so the order must follow the enum: value 1 is written
// as "MatchRemote". Swapping the names would raise no error, yet stored plans would read back with
// the other staging.
constexpr std::string_view kStagingNames[] = {"Direct", "MatchRemote"};
// Follows the same rule as the staging names: entry i belongs to the enumerator of value i.
constexpr std::string_view kMaterializationNames[] = {"Complete", "DispatchSlices"};

constexpr auto kOutputAliasing = json::tagged<&OutputAliasing::value>(
    "enum OutputAliasing",
    json::alternative<OutputAliasing::Fresh>("Fresh"),
    json::alternative<&OutputAliasing::MayAliasInputs::inputs>("MayAliasInputs"));

// `Output` needs nothing beyond its tag, while `Input` also carries the index that says which
// input is meant.
constexpr auto kMemoryOperand = json::tagged<&MemoryOperand::value>(
    "enum MemoryOperand",
    json::alternative<MemoryOperand::Output>("Output"),
    json::alternative<&MemoryOperand::Input::index>("Input"));

// The order of the fields is also the element order of the array form, so a field inserted in the
// middle shifts the meaning of those after it.
constexpr auto kOperandRequirement = json::record<OperandRequirement>(
    "struct OperandRequirement",
    json::field<&OperandRequirement::format>("format"),
    json::field<&OperandRequirement::alignment>("alignment"),
    json::field<&OperandRequirement::access_tail_bytes>("access_tail_bytes"),
    json::field<&OperandRequirement::local_staging>("local_staging"),
    json::field<&OperandRequirement::materialization>("materialization"));

constexpr auto kStorageRequirements = json::record<StorageRequirements>(
    "struct StorageRequirements",
    json::field<&StorageRequirements::inputs>("inputs"),
    json::field<&StorageRequirements::output>("output"),
    json::field<&StorageRequirements::output_aliasing>("output_aliasing"),
    json::field<&StorageRequirements::distinct_elements>("distinct_elements"));

// Lists the same four members that equality compares. A member added to the struct but not here
// would be lost on the way through a checkpoint, and the plan read back could compare unequal.
constexpr auto kDeferredOutputPlan = json::record<DeferredOutputPlan>(
    "struct DeferredOutputPlan",
    json::field<&DeferredOutputPlan::source_input>("source_input"),
    json::field<&DeferredOutputPlan::transform>("transform"),
    json::field<&DeferredOutputPlan::unfused_cycles>("unfused_cycles"),
    json::field<&DeferredOutputPlan::unfused_exchange_cycles>("unfused_exchange_cycles"));

// A plan without "deferred_output" has none; the array form still needs its element.
constexpr auto kOperatorPlan = json::record<OperatorPlan>(
    "struct OperatorPlan",
    json::field<&OperatorPlan::op>("operator"),
    json::field<&OperatorPlan::dispatch>("dispatch"),
    json::field<&OperatorPlan::requirements>("requirements"),
    json::field<&OperatorPlan::deferred_output>("deferred_output", json::Presence::MayOmitKey));

}  // namespace

void write_json(json::Writer& w, LocalOperandStaging staging) {
  // Nothing checks the index, so a new enumerator needs its name in the table before it can be
  // written.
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
  kOperandRequirement.write(w, requirement);
}

json::Status read_json(json::Reader& r, OperandRequirement& requirement) {
  return kOperandRequirement.read(r, requirement);
}

void write_json(json::Writer& w, const OutputAliasing& aliasing) { kOutputAliasing.write(w, aliasing); }

json::Status read_json(json::Reader& r, OutputAliasing& aliasing) { return kOutputAliasing.read(r, aliasing); }

void write_json(json::Writer& w, const MemoryOperand& operand) { kMemoryOperand.write(w, operand); }

json::Status read_json(json::Reader& r, MemoryOperand& operand) { return kMemoryOperand.read(r, operand); }

void write_json(json::Writer& w, const StorageRequirements& requirements) {
  kStorageRequirements.write(w, requirements);
}

json::Status read_json(json::Reader& r, StorageRequirements& requirements) {
  return kStorageRequirements.read(r, requirements);
}

void write_json(json::Writer& w, const DeferredOutputPlan& plan) { kDeferredOutputPlan.write(w, plan); }

json::Status read_json(json::Reader& r, DeferredOutputPlan& plan) { return kDeferredOutputPlan.read(r, plan); }

void write_json(json::Writer& w, const OperatorPlan& plan) { kOperatorPlan.write(w, plan); }

json::Status read_json(json::Reader& r, OperatorPlan& plan) { return kOperatorPlan.read(r, plan); }

}  // namespace zur_codegen::mid::op
