/*
 * Ties each runtime routine to the symbol name it is linked under and to the call form that
 * reaches it, all in one fixed table. runtime_routine picks a row by enumerator, and
 * routine_address takes the name from that row and searches the tile's symbol table for it.
 */
#include "zur-codegen/emit/runtime_routines.hpp"

#include <array>

namespace zur_codegen::emit {
namespace {

// Static strings of the runtime's routine names, so that looking a routine up
// allocates nothing.
const std::string kCompleteName{RUNTIME_COMPLETE_ROUTINE};
const std::string kWorkerBarrierName{RUNTIME_WORKER_BARRIER_ROUTINE};
const std::string kPatchRowName{RUNTIME_PATCH_ROW_ROUTINE};
const std::string kPatchRepeatTablesName{RUNTIME_PATCH_REPEAT_TABLES_ROUTINE};
const std::string kPatchRepeatArithmeticName{RUNTIME_PATCH_REPEAT_ARITHMETIC_ROUTINE};
const std::string kRepeatCallName{RUNTIME_REPEAT_CALL_ROUTINE};
const std::string kHostRunName{RUNTIME_HOST_RUN_ROUTINE};
const std::string kSampleCycleName{RUNTIME_SAMPLE_CYCLE_ROUTINE};
const std::string kCopyU16Name = "static_copy_u16";

// The row order has to follow the enumeration, because runtime_routine uses the enumerator's value
// as the row number: PatchRow has value 2 and is the third row. The rows hold references to the
// strings above, not copies.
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
  // The index is unchecked, so a new enumerator needs its row here before it can be looked up.
  return kRoutines[static_cast<std::size_t>(routine)];
}

std::expected<std::uint32_t, CodegenError> routine_address(const SymbolTable& symbols, RuntimeRoutine routine) {
  const std::string& name = runtime_routine(routine).name;
  const auto it = symbols.find(name);
  // A name absent from the image is returned as an error carrying the name, so no call is encoded
  // to a made-up address.
  if (it == symbols.end()) return std::unexpected(CodegenError::invalid("missing runtime symbol " + name));
  return it->second;
}

}  // namespace zur_codegen::emit
