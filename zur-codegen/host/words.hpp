// Device words as the bytes of a tile image segment: little-endian, in order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zur_codegen::host {

std::vector<std::uint8_t> words(std::span<const std::uint32_t> values);

}  // namespace zur_codegen::host
