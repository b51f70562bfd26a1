/*
 * Expands both spans into the memory elements they touch and looks for a common one, so two spans
 * can collide without sharing an address.
 */
#include "zur-codegen/exchange/spans_share_effective_memory_element.hpp"

#include <algorithm>

#include "zur-codegen/exchange/exchange_memory_element.hpp"

namespace zur_codegen::exchange {

bool spans_share_effective_memory_element(std::uint32_t first_address, std::uint32_t first_words,
                                          std::uint32_t second_address, std::uint32_t second_words) {
  const auto first = word_range_elements(first_address, first_words);
  const auto second = word_range_elements(second_address, second_words);
  // Searches the first list once per element of the second; if either is empty the answer is
  // false.
  return std::ranges::any_of(second, [&](const ExchangeMemoryElement& element) {
    return std::ranges::find(first, element) != first.end();
  });
}

}  // namespace zur_codegen::exchange
