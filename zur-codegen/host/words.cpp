/*
 * Splits each 32-bit value into four bytes by shifting, lowest first, so the host's own byte order
 * does not matter.
 */
#include "zur-codegen/host/words.hpp"

namespace zur_codegen::host {

std::vector<std::uint8_t> words(std::span<const std::uint32_t> values) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(values.size() * 4);
  for (const std::uint32_t v : values) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return bytes;
}

}  // namespace zur_codegen::host
