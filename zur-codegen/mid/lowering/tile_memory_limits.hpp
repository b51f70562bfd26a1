// The two per-tile memory limits of planning. A single allocation may not go
// beyond the part of the data range above executable SRAM; the configured
// tile memory budget never exceeds the host-data range.
#pragma once

#include <cstdint>

#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::mid::lowering {

// The largest allocation a plan may make (424,880 bytes).
inline constexpr std::uint64_t kAllocationLimitBytes =
    zur_package::HOST_DATA_RANGE.end - zur_package::EXECUTABLE_END;
// The cap on `tile_memory_budget_bytes` (586,960 bytes).
inline constexpr std::uint64_t kTileMemoryCapBytes = zur_package::HOST_DATA_RANGE.size();

static_assert(kAllocationLimitBytes == 424880 && kTileMemoryCapBytes == 586960);

}  // namespace zur_codegen::mid::lowering
