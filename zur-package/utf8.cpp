/*
 * Walks the text one sequence at a time, letting the lead byte fix the length and the range of the
 * second byte, and stops at the first fault with the offset of that sequence's lead byte.
 */
#include "zur-package/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace zur_package {

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The allowed range of the second byte rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fmt::format("invalid utf-8 lead byte 0x{:02x} at offset {}", lead, i);
    }
    for (std::size_t k = 1; k < length; ++k) {
      // The bounds check precedes the read, so a cut-off sequence is never read past the end. For
      // E0 80 80 the second byte is below A0 and fails as invalid.
      if (i + k >= n) return fmt::format("incomplete utf-8 sequence at offset {}", i);
      unsigned char c = bytes[i + k];
      unsigned char lo = k == 1 ? low : 0x80;
      unsigned char hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) return fmt::format("invalid utf-8 sequence at offset {}", i);
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace zur_package
