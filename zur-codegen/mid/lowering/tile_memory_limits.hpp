// The two per-tile memory limits of planning. A single allocation may not go
// beyond the part of the data range above executable SRAM; the configured
// tile memory budget never exceeds the host-data range.
#pragma once

#include <cstdint>

namespace zur_codegen::mid::lowering {

// 0xE7BB0 - 0x80000: the largest allocation a plan may make.
inline constexpr std::uint64_t kAllocationLimitBytes = 424880;
// 0xE7BB0 - 0x586E0: the cap on `tile_memory_budget_bytes`.
inline constexpr std::uint64_t kTileMemoryCapBytes = 586960;

}  // namespace zur_codegen::mid::lowering
