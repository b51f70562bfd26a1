// The room of the host programs every tile runs in the host phases. Their
// size depends on where they start, so the host transfers are planned once
// at the first free code address to size them, the room is allocated in the
// second executable region, and they are planned again at the room's start:
// that second plan is the one the rest of the sizing pass uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zur-codegen/host/host_package_plan.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/bindings/package_bindings.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::assembly {

struct HostProgramRoom {
  // Where the host programs start on every tile.
  std::uint32_t base = 0;
  // Their size as first planned; the final host programs may not outgrow it.
  std::uint32_t bytes = 0;
  // The "host programs" allocation; none when there are no host programs.
  std::optional<memory::MemoryAllocation> allocation;
  // Planned at `base`.
  host::HostPackagePlan plan;
};

// Plans the host transfers of `bindings` for `device_tiles` physical tiles,
// each with the whole host data range, and allocates "host programs" (8-byte
// aligned, 64 trailing bytes) when they take any bytes. Invalid "host
// program size underflow" when the plan ends before its code base.
std::expected<HostProgramRoom, PackageBuildError> size_host_programs(memory::TileMemoryMap& map,
                                                                     const bindings::PackageBindings& bindings,
                                                                     std::uint16_t device_tiles);

}  // namespace zur_codegen::package::assembly
