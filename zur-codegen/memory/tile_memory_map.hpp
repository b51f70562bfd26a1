// The bookkeeping of one tile SRAM layout while a package is assembled: which
// ranges of the managed SRAM are still free, and which named pieces were
// reserved at fixed addresses or allocated first-fit. Memory only ever leaves
// the free list; a failed request leaves the map exactly as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/memory/memory_layout_error.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::memory {

// One reserved or allocated piece.
struct MemoryAllocation {
  std::string_view name;  // the caller's static text, not copied
  AddressRange range;     // the bytes asked for
  AddressRange reserved;  // the bytes taken out of the free list (with trailing bytes and end alignment)

  bool operator==(const MemoryAllocation&) const = default;
};

// A first-fit allocation request; alignments are powers of two.
struct MemoryRequest {
  std::string_view name;  // static text
  std::uint32_t lower = 0;  // lowest usable address
  std::uint32_t upper = 0;  // end (exclusive) of the usable addresses
  std::uint32_t size = 0;   // nonzero
  std::uint32_t start_alignment = 0;
  std::uint32_t end_alignment = 0;
  std::uint32_t trailing_bytes = 0;  // reserved behind the size, before the end is aligned
};

class TileMemoryMap {
 public:
  // The whole managed SRAM free, nothing allocated.
  TileMemoryMap();

  // Takes exactly start..end out of the free list.
  std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string_view name, std::uint32_t start,
                                                             std::uint32_t end);
  // First-fit placement in ascending address order.
  std::expected<MemoryAllocation, MemoryLayoutError> allocate(const MemoryRequest& request);
  // The first free address at or above `minimum` inside [lower, upper) that is
  // a multiple of `alignment`; reserves nothing.
  std::expected<std::uint32_t, MemoryLayoutError> next_free(std::uint32_t minimum, std::uint32_t lower,
                                                            std::uint32_t upper, std::uint32_t alignment,
                                                            std::string_view name) const;
  // Every free range clipped to [lower, upper), ascending, empty pieces dropped.
  std::vector<AddressRange> free_ranges(std::uint32_t lower, std::uint32_t upper) const;

  // Sorted, disjoint, non-empty.
  const std::vector<AddressRange>& free() const { return free_; }
  // In the order they were made, reservations and allocations alike.
  const std::vector<MemoryAllocation>& allocations() const { return allocations_; }

 private:
  std::vector<AddressRange> free_;
  std::vector<MemoryAllocation> allocations_;
};

void write_debug(zur_common::DebugWriter& w, const MemoryAllocation& a);

}  // namespace zur_codegen::memory
