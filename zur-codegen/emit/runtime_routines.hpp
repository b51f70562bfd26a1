// The device runtime routines the link and generated code rely on, with the
// register field of the call words that reach them: the contract between the
// compiler and the runtime source, which must define every one of them under
// these names. The two repeat-patch routines carry no "tarnwick_" prefix. The
// copy routines' names come from the tile lowering's choice of routine per
// copy.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/instruction_words.hpp"

namespace zur_codegen::emit {

// The link's entry symbol.
inline constexpr std::string_view RUNTIME_START_ROUTINE = "tarnwick_static_start";
// Called at the end of every tile program.
inline constexpr std::string_view RUNTIME_COMPLETE_ROUTINE = "tarnwick_static_complete";
inline constexpr std::string_view RUNTIME_WORKER_BARRIER_ROUTINE = "tarnwick_static_worker_barrier";
inline constexpr std::string_view RUNTIME_PATCH_ROW_ROUTINE = "tarnwick_static_patch_row";
inline constexpr std::string_view RUNTIME_PATCH_REPEAT_TABLES_ROUTINE = "static_patch_repeat_tables";
inline constexpr std::string_view RUNTIME_PATCH_REPEAT_ARITHMETIC_ROUTINE = "static_patch_repeat_arithmetic";
inline constexpr std::string_view RUNTIME_SAMPLE_CYCLE_ROUTINE = "tarnwick_static_sample_cycle";
inline constexpr std::string_view RUNTIME_HOST_RUN_ROUTINE = "tarnwick_static_host_run";
inline constexpr std::string_view RUNTIME_REPEAT_CALL_ROUTINE = "tarnwick_static_repeat_call";
// The kernel a `FillZero` run calls.
inline constexpr std::string_view RUNTIME_FILL_ZERO_ROUTINE = "fill_zero_u64";

// Routine and kernel name to address, from the tile's linked image.
using SymbolTable = std::map<std::string, std::uint32_t>;

enum class RuntimeRoutine : std::uint8_t {
  // Reached by a jump at the end of the program.
  Complete,
  // Every active exchange step.
  WorkerBarrier,
  // r2 row, r3 offsets, r4 values, r5 value count: a setup patch.
  PatchRow,
  // r2 (word address, table address) pairs, r3 pair count, r4 remaining
  // iterations, r5 repeat count.
  PatchRepeatTables,
  // r2 (word address, start, step) triples, r3 triple count, r4, r5 as above.
  PatchRepeatArithmetic,
  // r2 phase count, r3 program: a run of idle host phases.
  RepeatCall,
  // r2 phase count, r3 first control block, r4 program: a run of active
  // host phases.
  HostRun,
  // r2 sample address.
  SampleCycle,
  // Table form: r4 pair count, the (source, destination) pairs inline after
  // the call word.
  CopyU16,
};

struct RuntimeRoutineEntry {
  RuntimeRoutine routine;
  const std::string& name;
  // Absent for the routine reached by a jump.
  std::optional<CallForm> call;
};

// Every routine, in the order of the enumeration.
std::span<const RuntimeRoutineEntry> runtime_routines();

const RuntimeRoutineEntry& runtime_routine(RuntimeRoutine routine);

// The routine's address, or `Invalid` "missing runtime symbol {name}".
std::expected<std::uint32_t, CodegenError> routine_address(const SymbolTable& symbols, RuntimeRoutine routine);

}  // namespace zur_codegen::emit
