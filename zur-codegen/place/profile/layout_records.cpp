/*
 * Produces the records of a tile that have no shards behind them. Support records copy the memory
 * layout, image records fill whatever the earlier records leave uncovered in the image's segments,
 * and the tail record marks the top of SRAM. Image records read the same list they append to, so
 * the result depends on what the caller put there first.
 */
#include "zur-codegen/place/profile/layout_records.hpp"

#include <fmt/format.h>

#include "zur-codegen/memory/address_range.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::place::profile {
namespace {

constexpr const char* IMAGE_DATA = "Per-tile image data / host descriptors";
constexpr const char* OUTSIDE_LOAD_RANGE = "Outside application load range";

}  // namespace

void support_records(std::span<const memory::MemoryAllocation> layout, bool load_time_initialization, Labels& labels,
                     std::vector<Allocation>& out) {
  constexpr memory::AddressRange aperture{zur_package::HOST_EXCHANGE_APERTURE.start,
                                          zur_package::HOST_EXCHANGE_APERTURE.end};
  for (const memory::MemoryAllocation& allocation : layout) {
    const std::uint32_t label = labels.intern(std::string(allocation.name));
    const auto record = [&](std::uint32_t first, std::uint32_t last) {
      // The record spans the reserved range, while its payload ends where the allocation's own
      // range ends; reserved space past that shows as unused.
      out.push_back(Allocation{allocation.reserved.first, allocation.reserved.second, allocation.range.second, label,
                               Kind::Support, first, last, {}});
    };
    // Only an entry equal to the whole aperture is split. Its two records cover step 0 and the
    // host output step, leaving the steps between them open for placed shards.
    if (allocation.range == aperture && !load_time_initialization) {
      record(0, 0);
      record(HOST_OUTPUT_STEP, HOST_OUTPUT_STEP);
    } else {
      record(0, HOST_OUTPUT_STEP);
    }
  }
}

std::expected<void, ProfileError> image_records(const zur_package::TileImage& image, Labels& labels,
                                                              std::vector<Allocation>& out) {
  std::vector<memory::AddressRange> covered;
  // Empty records cover nothing; kept, they would split a gap in two.
  for (const Allocation& record : out) {
    if (record.start < record.end) covered.emplace_back(record.start, record.end);
  }
  covered = memory::merge_ranges(std::move(covered));

  for (const zur_package::Segment& segment : image.segments) {
    // Added in 64 bits so the check can see the overflow: 0xFFFFFF00 plus 0x200 is 0x100000100,
    // which in 32 bits would wrap to 0x100 and look like a valid end.
    const std::uint64_t wide_end = std::uint64_t{segment.address} + segment.memory_size;
    if (wide_end > 0xFFFFFFFF) {
      return std::unexpected(ProfileError::invalid(
          fmt::format("image segment at {:#x} of tile {} ends past 32 bits", segment.address, image.physical_tile)));
    }
    const auto end = static_cast<std::uint32_t>(wide_end);
    std::vector<memory::AddressRange> gaps;
    // The cursor is the first address not yet known to be covered. For a segment 0x100 to 0x200
    // with 0x80 to 0x120 and 0x150 to 0x180 covered, it moves to 0x120, leaves the gap 0x120 to
    // 0x150, moves to 0x180, and the rest up to 0x200 is the last gap. This needs the covered
    // ranges in ascending order.
    std::uint32_t cursor = segment.address;
    for (const auto& [start, stop] : covered) {
      if (start >= end) break;
      if (stop <= cursor) continue;
      if (start > cursor) gaps.emplace_back(cursor, start);
      cursor = stop;
    }
    if (cursor < end) gaps.emplace_back(cursor, end);
    for (const auto& [start, stop] : gaps) {
      out.push_back(Allocation{start, stop, stop, labels.intern(IMAGE_DATA), Kind::Support, 0, HOST_OUTPUT_STEP, {}});
      // Recorded gaps count as covered from here on, so a later segment overlapping this one does
      // not record the same bytes twice.
      covered.emplace_back(start, stop);
    }
    covered = memory::merge_ranges(std::move(covered));
  }
  return {};
}

Allocation tail_record(Labels& labels) {
  // The payload end equals the start, so the whole range counts as padding.
  return Allocation{zur_package::HOST_DATA_RANGE.end, zur_package::TILE_MEMORY_END, zur_package::HOST_DATA_RANGE.end,
                    labels.intern(OUTSIDE_LOAD_RANGE), Kind::Padding, 0, HOST_OUTPUT_STEP, {}};
}

}  // namespace zur_codegen::place::profile
