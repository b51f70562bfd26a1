/*
 * Turns each linked segment's address and size into a start and end for the map, checking both
 * conversions before anything is reserved for that segment.
 */
#include "zur-codegen/package/reserve_linked_image.hpp"

#include "zur-common/checked.hpp"

namespace zur_codegen::package {

std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                            std::span<const zur_elf::LinkedSegment> segments,
                                                            std::string_view name) {
  for (const zur_elf::LinkedSegment& segment : segments) {
    // A plain narrowing cast would drop the high bits and reserve too few bytes.
    auto size = zur_common::checked_cast<std::uint32_t>(segment.size);
    if (!size) return std::unexpected(PackageBuildError(IntegerConversionError{}));
    // The end is exclusive, so 0xFFFFFFF0 plus 0x10 already fails.
    auto end = zur_common::checked_add(segment.address, *size);
    if (!end) return std::unexpected(PackageBuildError::invalid("linked runtime segment range overflow"));
    auto reserved = map.reserve(name, segment.address, *end);
    if (!reserved) return std::unexpected(PackageBuildError(reserved.error()));
  }
  return {};
}

}  // namespace zur_codegen::package
