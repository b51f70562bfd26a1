// The device runtime routines generated code calls, with the register field
// of their call words: the contract between emission and the runtime source,
// which must define every one of them under these names.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "zur-codegen/codegen_error.hpp"
#include "zur-codegen/instruction_words.hpp"

namespace zur_codegen::emit {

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
