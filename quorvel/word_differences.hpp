// Where words read back from a tile differ from the package's own: the count
// and the first few positions, so a corrupted region shows at a glance.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zur-common/debug.hpp"

namespace quorvel {

// A word of the package and the word the device holds at the same place.
struct WordDifference {
  std::uint32_t index = 0;
  std::uint32_t package = 0;
  std::uint32_t device = 0;

  bool operator==(const WordDifference&) const = default;
};

// `(index, package word, device word)`.
void write_debug(zur_common::DebugWriter& w, const WordDifference& d);

struct WordDifferences {
  std::size_t count = 0;
  // The first 16, in word order.
  std::vector<WordDifference> first;
};

// Compares position by position over the shorter list; `first_index` is the
// index reported for position 0.
WordDifferences word_differences(std::span<const std::uint32_t> package, std::span<const std::uint32_t> device,
                                 std::uint32_t first_index);

// The whole little-endian words of `bytes`; a trailing partial word is left out.
std::vector<std::uint32_t> little_endian_words(std::span<const std::uint8_t> bytes);

}  // namespace quorvel
