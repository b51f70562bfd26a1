/*
 * Folds a link's segments into their highest end address, checking both the narrowing of each size
 * and the addition.
 */
#include "zur-codegen/package/linked_end.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"

namespace zur_codegen::package {

std::optional<std::uint32_t> linked_end(std::span<const zur_elf::LinkedSegment> segments) {
  std::optional<std::uint32_t> end;
  for (const zur_elf::LinkedSegment& segment : segments) {
    auto size = zur_common::checked_cast<std::uint32_t>(segment.size);
    if (!size) return std::nullopt;
    auto segment_end = zur_common::checked_add(segment.address, *size);
    if (!segment_end) return std::nullopt;
    // Segments may come in any order: ends 0x300 then 0x200 keep 0x300.
    end = std::max(end.value_or(0), *segment_end);
  }
  return end;
}

}  // namespace zur_codegen::package
