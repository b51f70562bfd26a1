// The first tile address behind everything a runtime link placed: what the
// package assembly lays the rest of a tile's code out after.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zur-elf/linked_image.hpp"

namespace zur_codegen::package {

// The largest segment end (address + size). None without segments, or when
// any segment's end does not fit 32 bits.
std::optional<std::uint32_t> linked_end(std::span<const zur_elf::LinkedSegment> segments);

}  // namespace zur_codegen::package
