// The routines the device runtime source must define, by the names the link
// and the generated code use. The two repeat-patch routines carry no
// "tarnwick_" prefix. The copy routines' names come from the tile lowering's
// choice of routine per copy.
#pragma once

#include <string_view>

namespace zur_codegen::package {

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

}  // namespace zur_codegen::package
