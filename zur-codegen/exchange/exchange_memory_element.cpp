/*
 * Maps byte addresses to memory elements and splits address ranges into the elements they touch.
 * All the range functions end in `append_range_elements`, which walks from one element boundary to
 * the next; sums that pass 32 bits saturate instead of wrapping.
 */
#include "zur-codegen/exchange/exchange_memory_element.hpp"

#include <limits>

#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::exchange {

ExchangeMemoryElement memory_element(std::uint32_t address) {
  // The last standard byte, 0x7FFFF, gives index 31; 0x80000 starts again at interleaved index 0.
  if (address < INTERLEAVED_BASE) return ExchangeMemoryElement{false, address >> 14};
  return ExchangeMemoryElement{true, (address - INTERLEAVED_BASE) >> 15};
}

void append_range_elements(std::uint32_t start, std::uint32_t end, std::vector<ExchangeMemoryElement>& out) {
  if (start >= end) return;
  std::uint32_t boundary = 0;
  do {
    const ExchangeMemoryElement element = memory_element(start);
    out.push_back(element);
    const std::uint64_t base = element.interleaved ? INTERLEAVED_BASE : 0;
    const std::uint64_t size = element.interleaved ? INTERLEAVED_ELEMENT_BYTES : STANDARD_ELEMENT_BYTES;
    // Computed in 64 bits because the topmost element ends at 2^32; saturated, the boundary cannot
    // be below `end`, so the loop stops. For [0x3FFC, 0x4004) the first boundary, 0x4000, is below
    // `end` and element 1 follows.
    boundary = zur_common::saturating_cast<std::uint32_t>(base + (std::uint64_t{element.index} + 1) * size);
    start = boundary < end ? boundary : end;
  } while (boundary < end);
}

std::vector<ExchangeMemoryElement> range_elements(std::uint32_t start, std::uint32_t end) {
  std::vector<ExchangeMemoryElement> elements;
  append_range_elements(start, end, elements);
  return elements;
}

std::vector<ExchangeMemoryElement> word_range_elements(std::uint32_t address, std::uint32_t words) {
  std::vector<ExchangeMemoryElement> elements;
  assign_word_range_elements(address, words, elements);
  return elements;
}

void assign_word_range_elements(std::uint32_t address, std::uint32_t words, std::vector<ExchangeMemoryElement>& out) {
  // 0x3FFFFFFF words are 0xFFFFFFFC bytes, the largest count whose product still fits.
  const std::uint32_t bytes =
      words > 0x3FFFFFFF ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(words * 4);
  out.clear();
  append_range_elements(address, zur_common::saturating_add(address, bytes), out);
}

void write_debug(zur_common::DebugWriter& w, const ExchangeMemoryElement& element) {
  w.record("ExchangeMemoryElement").field("interleaved", element.interleaved).field("index", element.index).finish();
}

}  // namespace zur_codegen::exchange
