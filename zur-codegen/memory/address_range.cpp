/*
 * Sorts the ranges so that each one can only join the last merged range, then sweeps once.
 */
#include "zur-codegen/memory/address_range.hpp"

#include <algorithm>

namespace zur_codegen::memory {

std::vector<AddressRange> merge_ranges(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<AddressRange> merged;
  merged.reserve(ranges.size());
  for (const auto& range : ranges) {
    if (!merged.empty() && merged.back().second >= range.first) {
      // The maximum keeps a nested range from shortening the merged one: (0, 10) followed by (2,
      // 4) stays (0, 10).
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

}  // namespace zur_codegen::memory
