// One SRAM memory element of a tile, as the exchange scheduler and the
// placement judge access conflicts: below 0x80000 the standard region in
// 16 KiB elements, from 0x80000 the interleaved region in 32 KiB elements.
// Elements order by region (standard first), then by index.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::exchange {

// Start of the interleaved region.
inline constexpr std::uint32_t INTERLEAVED_BASE = 0x80000;
inline constexpr std::uint32_t STANDARD_ELEMENT_BYTES = 0x4000;
inline constexpr std::uint32_t INTERLEAVED_ELEMENT_BYTES = 0x8000;

struct ExchangeMemoryElement {
  // From INTERLEAVED_BASE up.
  bool interleaved = false;
  // address >> 14 below INTERLEAVED_BASE, (address - INTERLEAVED_BASE) >> 15 from it.
  std::uint32_t index = 0;

  friend auto operator<=>(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
};

// The element holding byte `address`.
ExchangeMemoryElement memory_element(std::uint32_t address);

// Appends every element that [start, end) touches, ascending; nothing for an
// empty range.
void append_range_elements(std::uint32_t start, std::uint32_t end, std::vector<ExchangeMemoryElement>& out);

// Every element that [start, end) touches, ascending; empty for an empty range.
std::vector<ExchangeMemoryElement> range_elements(std::uint32_t start, std::uint32_t end);

// Every element the words [address, address + 4 × words) touch, the end
// saturating at 2^32 - 1; empty for no words.
std::vector<ExchangeMemoryElement> word_range_elements(std::uint32_t address, std::uint32_t words);

// The same elements written over `out`, whose room is reused.
void assign_word_range_elements(std::uint32_t address, std::uint32_t words, std::vector<ExchangeMemoryElement>& out);

// `ExchangeMemoryElement { interleaved: false, index: 1 }`.
void write_debug(zur_common::DebugWriter& w, const ExchangeMemoryElement& element);

}  // namespace zur_codegen::exchange
