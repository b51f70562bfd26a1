// The free SRAM of one tile that its host descriptor tables and control
// blocks are allocated from: a best-fit allocator over (start, end) ranges,
// handing out 4-byte aligned addresses. The free list is kept sorted by start
// once anything was allocated.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/host/host_plan_error.hpp"

namespace zur_codegen::host {

struct DataArena {
  // (start, end), end exclusive.
  std::vector<memory::AddressRange> free;

  // The range leaving the least space behind the allocation wins; then the
  // lower address; then the earlier range. Fails with "insufficient tile SRAM
  // for {} host-data bytes" when nothing fits, leaving the arena unchanged.
  std::expected<std::uint32_t, HostPlanError> allocate(std::uint32_t size);
};

}  // namespace zur_codegen::host
