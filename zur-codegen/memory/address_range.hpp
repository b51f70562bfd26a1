// Half-open tile address ranges (start, end) and the merging of range lists,
// shared by the tile memory map and the tile memory placement.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zur_codegen::memory {

// (start, end), end exclusive.
using AddressRange = std::pair<std::uint32_t, std::uint32_t>;

// The ranges sorted by (start, end) with every run of overlapping or touching
// ranges merged into one. An empty range that touches nothing stays as it is.
std::vector<AddressRange> merge_ranges(std::vector<AddressRange> ranges);

}  // namespace zur_codegen::memory
