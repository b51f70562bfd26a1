/*
 * Hands out tile address ranges from a list of free ranges that starts as one span and is kept
 * sorted and disjoint. `reserve` cuts a fixed range out of the single free range containing it and
 * records the allocation. `allocate` looks for the first free range where the aligned request fits
 * and passes the result to `reserve`, so both share one way of updating the list. `next_free` and
 * `free_ranges` only look and claim nothing.
 */
#include "zur-codegen/memory/tile_memory_map.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <utility>

#include "zur-common/checked.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::memory {
namespace {

// Zero has no bit set and is refused, which keeps `alignment - 1` from wrapping in `align_up`.
bool power_of_two(std::uint32_t x) { return std::has_single_bit(x); }

// x rounded up to a power of two; nothing when x + alignment - 1 overflows.
std::optional<std::uint32_t> align_up(std::uint32_t x, std::uint32_t alignment) {
  // With x = 0x1005 and an alignment of 16 the sum is 0x1014, and clearing the low four bits gives
  // 0x1010.
  auto sum = zur_common::checked_add(x, alignment - 1);
  if (!sum) return std::nullopt;
  return *sum & ~(alignment - 1);
}

}  // namespace

TileMemoryMap::TileMemoryMap() : free_{{zur_package::TILE_MEMORY_BASE, zur_package::TILE_MEMORY_END}} {}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string_view name, std::uint32_t start,
                                                                          std::uint32_t end) {
  if (start >= end) return std::unexpected(MemoryLayoutError::invalid_request(std::string(name)));
  auto holder = std::find_if(free_.begin(), free_.end(),
                             [&](const AddressRange& r) { return r.first <= start && end <= r.second; });
  // The range must lie whole within one free range; a partial fit is reported as an overlap too.
  if (holder == free_.end()) return std::unexpected(MemoryLayoutError::overlap(std::string(name), start, end));

  // Replacing the holder by its remainders in place keeps the list sorted.
  auto [s, e] = *holder;
  holder = free_.erase(holder);
  // The upper remainder goes in first and `holder` then points at it, so the lower one inserted
  // there lands before it. Taking 0x20..0x30 from 0x00..0x100 leaves 0x00..0x20 and 0x30..0x100.
  if (end < e) holder = free_.insert(holder, AddressRange{end, e});
  if (s < start) free_.insert(holder, AddressRange{s, start});

  allocations_.push_back(MemoryAllocation{name, {start, end}, {start, end}});
  return allocations_.back();
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(const MemoryRequest& request) {
  if (request.size == 0 || !power_of_two(request.start_alignment) || !power_of_two(request.end_alignment) ||
      request.lower >= request.upper) {
    return std::unexpected(MemoryLayoutError::invalid_request(std::string(request.name)));
  }
  for (auto [s, e] : free_) {
    // Free ranges are tried in ascending order, so the lowest address that fits wins.
    auto start = align_up(std::max(request.lower, s), request.start_alignment);
    if (!start) return std::unexpected(MemoryLayoutError::invalid_request(std::string(request.name)));
    auto used_end = zur_common::checked_add(*start, request.size);
    if (!used_end) continue;
    auto padded = zur_common::checked_add(*used_end, request.trailing_bytes);
    if (!padded) continue;
    auto end = align_up(*padded, request.end_alignment);
    if (!end) return std::unexpected(MemoryLayoutError::invalid_request(std::string(request.name)));
    if (*end > std::min(request.upper, e)) continue;

    // Returns at once: the loop's copy of the free list is never used again.
    auto reserved = reserve(request.name, *start, *end);
    if (!reserved) return reserved;
    // `reserve` recorded the full extent as `range`; this narrows it to the requested size and
    // leaves `reserved` alone. A size of 0x14 at 0x100 with 4 trailing bytes and an end alignment
    // of 32 uses 0x100..0x114 and reserves 0x100..0x120.
    allocations_.back().range = {*start, *used_end};
    return allocations_.back();
  }
  return std::unexpected(MemoryLayoutError::no_range(std::string(request.name), request.size));
}

std::expected<std::uint32_t, MemoryLayoutError> TileMemoryMap::next_free(std::uint32_t minimum, std::uint32_t lower,
                                                                         std::uint32_t upper,
                                                                         std::uint32_t alignment,
                                                                         std::string_view name) const {
  if (!power_of_two(alignment)) return std::unexpected(MemoryLayoutError::invalid_request(std::string(name)));
  for (auto [s, e] : free_ranges(lower, upper)) {
    auto candidate = align_up(std::max(minimum, s), alignment);
    // Promises just one free byte at the returned address, which is why the error below reports a
    // size of 1.
    if (candidate && *candidate < e) return *candidate;
  }
  return std::unexpected(MemoryLayoutError::no_range(std::string(name), 1));
}

std::vector<AddressRange> TileMemoryMap::free_ranges(std::uint32_t lower, std::uint32_t upper) const {
  std::vector<AddressRange> out;
  for (auto [s, e] : free_) {
    // Clips the free range to the window; one wholly outside it ends up with `start` at or past
    // `end` and is dropped.
    auto start = std::max(s, lower);
    auto end = std::min(e, upper);
    if (start < end) out.emplace_back(start, end);
  }
  return out;
}

void write_debug(zur_common::DebugWriter& w, const MemoryAllocation& a) {
  w.record("MemoryAllocation").field("name", a.name).field("range", a.range).field("reserved", a.reserved).finish();
}

}  // namespace zur_codegen::memory
