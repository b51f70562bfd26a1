// Shared pieces of the emission tests: a symbol table with every runtime
// routine at a fixed address and one kernel, and printing of emission
// errors in failed expectations.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::emit {
inline void PrintTo(const CodegenError& error, std::ostream* out) { *out << error.message(); }
}  // namespace zur_codegen::emit

namespace emit_test {

inline constexpr std::uint32_t kCodeBase = 0x5C000;
inline constexpr std::uint32_t kComplete = 0x4C100;
inline constexpr std::uint32_t kCopyU16 = 0x4C200;
inline constexpr std::uint32_t kPatchRow = 0x4C300;
inline constexpr std::uint32_t kWorkerBarrier = 0x4C400;
inline constexpr std::uint32_t kPatchTables = 0x4C500;
inline constexpr std::uint32_t kPatchArithmetic = 0x4C600;
inline constexpr std::uint32_t kRepeatCall = 0x4C700;
inline constexpr std::uint32_t kHostRun = 0x4C800;
inline constexpr std::uint32_t kSampleCycle = 0x4C900;
inline constexpr std::uint32_t kAddF16 = 0x4D000;

inline std::map<std::string, std::uint32_t> routine_symbols() {
  return {{"tarnwick_static_complete", kComplete},
          {"static_copy_u16", kCopyU16},
          {"tarnwick_static_patch_row", kPatchRow},
          {"tarnwick_static_worker_barrier", kWorkerBarrier},
          {"static_patch_repeat_tables", kPatchTables},
          {"static_patch_repeat_arithmetic", kPatchArithmetic},
          {"tarnwick_static_repeat_call", kRepeatCall},
          {"tarnwick_static_host_run", kHostRun},
          {"tarnwick_static_sample_cycle", kSampleCycle},
          {"add_f16", kAddF16}};
}

}  // namespace emit_test
