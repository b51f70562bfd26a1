// Whether two word spans of one tile touch a common SRAM memory element, the
// granularity at which a read and a write of one transfer get in each
// other's way.
#pragma once

#include <cstdint>

namespace zur_codegen::exchange {

// [first_address, first_address + 4 × first_words) against the same for the
// second span; ends saturate at 2^32 - 1. Never fails.
bool spans_share_effective_memory_element(std::uint32_t first_address, std::uint32_t first_words,
                                          std::uint32_t second_address, std::uint32_t second_words);

}  // namespace zur_codegen::exchange
