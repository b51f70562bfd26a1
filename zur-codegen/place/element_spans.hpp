// The memory elements a placed range touches, as whole elements: its part
// below 0x80000 widened to 16 KiB boundaries and its part from 0x80000
// widened to 32 KiB boundaries. A storage that conflicts with the range keeps
// out of these spans.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/memory/address_range.hpp"

namespace zur_codegen::place {

// At most two spans, low first; none for an empty range. Ends saturate at 2^32 - 1.
std::vector<memory::AddressRange> element_spans(std::uint32_t start, std::uint32_t end);

}  // namespace zur_codegen::place
