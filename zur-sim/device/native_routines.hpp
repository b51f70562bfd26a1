// The device runtime's routines, run natively when a tile's program counter
// reaches a native entry: the entry's second word names the routine, its
// register contract is that of the generated code's call forms, and the values
// it needs at run time are its own relocated words in SRAM. A routine runs
// only while its words are those the stand-in compiler emits for it, and those
// of the routines it calls (native_code.hpp). Kernel entries run their kernel
// (natives/kernels/). A routine this device does not run stops the tile with
// InvalidInstruction at the marker.
#pragma once

#include <cstdint>

#include "zur-package/fixed_tile_memory_map.hpp"
#include "zur-sim/device/tile.hpp"
#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device {

// Byte offsets of the relocated words inside the runtime's entries.
inline constexpr std::uint32_t kStartStackSetzi = 12;
inline constexpr std::uint32_t kStartProgramSetzi = 24;
inline constexpr std::uint32_t kCompleteCompletionSetzi = 12;
inline constexpr std::uint32_t kCompletedLabel = 16;
// The worker stack area runs from its base (the runtime's relocated stack
// base, 0x580E0) to the end of the runtime state; the start routine puts the
// stack pointer at its top.
inline constexpr std::uint32_t kWorkerStackBytes = zur_package::RUNTIME_STATE.end - 0x580E0;
static_assert(kWorkerStackBytes == 1536);

void run_native_entry(Tile& tile, std::uint16_t index, std::uint32_t entry, const ExecutionSettings& settings);

}  // namespace zur_sim::device
