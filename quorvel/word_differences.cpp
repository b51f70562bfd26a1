/*
 * Compares two word lists position by position, keeping an exact count beside a short list of
 * mismatches, and assembles such words from raw bytes.
 */
#include "quorvel/word_differences.hpp"

#include <algorithm>

namespace quorvel {

namespace {
constexpr std::size_t kListedDifferences = 16;
}  // namespace

void write_debug(zur_common::DebugWriter& w, const WordDifference& d) {
  w.tuple().item(d.index).item(d.package).item(d.device).finish();
}

WordDifferences word_differences(std::span<const std::uint32_t> package, std::span<const std::uint32_t> device,
                                 std::uint32_t first_index) {
  WordDifferences out;
  const std::size_t n = std::min(package.size(), device.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (package[i] == device[i]) continue;
    // Counting comes before the cap, so 20 differences give a count of 20 and 16 listed entries.
    ++out.count;
    if (out.first.size() < kListedDifferences) {
      out.first.push_back(WordDifference{first_index + static_cast<std::uint32_t>(i), package[i], device[i]});
    }
  }
  return out;
}

std::vector<std::uint32_t> little_endian_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto* b = &bytes[4 * i];
    // Bytes 78 56 34 12 (hex) give 0x12345678 on any host. Each byte is widened first, so the
    // shift by 24 stays unsigned.
    words[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }
  return words;
}

}  // namespace quorvel
