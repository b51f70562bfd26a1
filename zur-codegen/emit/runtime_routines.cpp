#include "zur-codegen/emit/runtime_routines.hpp"

#include <array>

namespace zur_codegen::emit {
namespace {

// Static strings, so that looking a routine up allocates nothing.
const std::string kCompleteName = "tarnwick_static_complete";
const std::string kWorkerBarrierName = "tarnwick_static_worker_barrier";
const std::string kPatchRowName = "tarnwick_static_patch_row";
const std::string kPatchRepeatTablesName = "static_patch_repeat_tables";
const std::string kPatchRepeatArithmeticName = "static_patch_repeat_arithmetic";
const std::string kRepeatCallName = "tarnwick_static_repeat_call";
const std::string kHostRunName = "tarnwick_static_host_run";
const std::string kSampleCycleName = "tarnwick_static_sample_cycle";
const std::string kCopyU16Name = "static_copy_u16";

const std::array<RuntimeRoutineEntry, 9> kRoutines{{
    {RuntimeRoutine::Complete, kCompleteName, std::nullopt},
    {RuntimeRoutine::WorkerBarrier, kWorkerBarrierName, CallForm::Field7},
    {RuntimeRoutine::PatchRow, kPatchRowName, CallForm::Field9},
    {RuntimeRoutine::PatchRepeatTables, kPatchRepeatTablesName, CallForm::Field9},
    {RuntimeRoutine::PatchRepeatArithmetic, kPatchRepeatArithmeticName, CallForm::Field9},
    {RuntimeRoutine::RepeatCall, kRepeatCallName, CallForm::Field9},
    {RuntimeRoutine::HostRun, kHostRunName, CallForm::Field9},
    {RuntimeRoutine::SampleCycle, kSampleCycleName, CallForm::Field10},
    {RuntimeRoutine::CopyU16, kCopyU16Name, CallForm::Field10},
}};

}  // namespace

std::span<const RuntimeRoutineEntry> runtime_routines() { return kRoutines; }

const RuntimeRoutineEntry& runtime_routine(RuntimeRoutine routine) {
  return kRoutines[static_cast<std::size_t>(routine)];
}

std::expected<std::uint32_t, CodegenError> routine_address(const SymbolTable& symbols, RuntimeRoutine routine) {
  const std::string& name = runtime_routine(routine).name;
  const auto it = symbols.find(name);
  if (it == symbols.end()) return std::unexpected(CodegenError::invalid("missing runtime symbol " + name));
  return it->second;
}

}  // namespace zur_codegen::emit
