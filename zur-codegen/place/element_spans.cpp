/*
 * Cuts a byte range at the interleaved base and rounds each non-empty part outwards to the element
 * size of its side.
 */
#include "zur-codegen/place/element_spans.hpp"

#include <algorithm>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::place {
namespace {

// The sum is 64 bits wide so that rounding up near the top cannot wrap. With 0x4000-byte elements,
// 0x4100 to 0x8001 becomes 0x4000 to 0xC000.
memory::AddressRange widened(std::uint32_t start, std::uint32_t end, std::uint32_t element) {
  const std::uint64_t up = (std::uint64_t{end} + element - 1) / element * element;
  return {start / element * element, zur_common::saturating_cast<std::uint32_t>(up)};
}

}  // namespace

std::vector<memory::AddressRange> element_spans(std::uint32_t start, std::uint32_t end) {
  using exchange::INTERLEAVED_BASE;
  std::vector<memory::AddressRange> spans;
  const std::uint32_t low_end = std::min(end, INTERLEAVED_BASE);
  if (start < low_end) spans.push_back(widened(start, low_end, exchange::STANDARD_ELEMENT_BYTES));
  const std::uint32_t high_start = std::max(start, INTERLEAVED_BASE);
  if (high_start < end) spans.push_back(widened(high_start, end, exchange::INTERLEAVED_ELEMENT_BYTES));
  return spans;
}

}  // namespace zur_codegen::place
