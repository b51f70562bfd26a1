// JSON forms of an operator plan and the plan-level types it owns (storage
// requirements, operand requirements, aliasing, memory operands, deferred
// outputs), as the search-state checkpoint stores them in recipes and in its
// lists of alternative plans. Writers emit the one compact form; readers
// accept every form the strict JSON layer allows, so reading written text
// gives back an equal plan. Only "deferred_output" may be left out of a
// plan's object, and then reads as absent. A list of plans is a JSON array
// through the generic readers and writers.
#pragma once

#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/operator/storage_requirements.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_codegen::mid::op {

void write_json(zur_common::json::Writer& w, LocalOperandStaging staging);
void write_json(zur_common::json::Writer& w, OperandMaterialization materialization);
void write_json(zur_common::json::Writer& w, const OperandRequirement& requirement);
void write_json(zur_common::json::Writer& w, const OutputAliasing& aliasing);
void write_json(zur_common::json::Writer& w, const MemoryOperand& operand);
void write_json(zur_common::json::Writer& w, const StorageRequirements& requirements);
void write_json(zur_common::json::Writer& w, const DeferredOutputPlan& plan);
void write_json(zur_common::json::Writer& w, const OperatorPlan& plan);

zur_common::json::Status read_json(zur_common::json::Reader& r, LocalOperandStaging& staging);
zur_common::json::Status read_json(zur_common::json::Reader& r, OperandMaterialization& materialization);
zur_common::json::Status read_json(zur_common::json::Reader& r, OperandRequirement& requirement);
zur_common::json::Status read_json(zur_common::json::Reader& r, OutputAliasing& aliasing);
zur_common::json::Status read_json(zur_common::json::Reader& r, MemoryOperand& operand);
zur_common::json::Status read_json(zur_common::json::Reader& r, StorageRequirements& requirements);
zur_common::json::Status read_json(zur_common::json::Reader& r, DeferredOutputPlan& plan);
zur_common::json::Status read_json(zur_common::json::Reader& r, OperatorPlan& plan);

}  // namespace zur_codegen::mid::op
