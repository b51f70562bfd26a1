// One tile's emitted code and the data to be written beside it: the code
// bytes start at the code base, and every exchange row, setup list and
// repeat patch table the code uses lies at its own address.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/tile/placed_exchange_row.hpp"

namespace zur_codegen::emit {

// Code words [begin, end), by index from the first code word.
struct WordRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  friend bool operator==(const WordRange&, const WordRange&) = default;
};

struct GeneratedProgram {
  // The code words as little-endian bytes.
  std::vector<std::uint8_t> code;
  // Ascending by address, each address once.
  std::vector<tile::PlacedExchangeRow> rows;
  // Where the code holds data rather than instructions (the inline pairs of
  // halfword copies, the patch lists after the final jump), ascending; for
  // checks that walk the code.
  std::vector<WordRange> inline_data;

  friend bool operator==(const GeneratedProgram&, const GeneratedProgram&) = default;
};

}  // namespace zur_codegen::emit
