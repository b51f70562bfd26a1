/*
 * Sets up a region's timeline and sums it into one time, taking the slowest tile on each side of
 * the synchronized span.
 */
#include "zur-codegen/estimate/program/timeline.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::program {

Timeline::Timeline(std::uint16_t tile_count) : leading(tile_count, 0), trailing(tile_count, 0) {}

std::uint64_t Timeline::time() const {
  return zur_common::saturating_add(zur_common::saturating_add(largest(leading), synchronized.value_or(0)),
                                    largest(trailing));
}

std::uint64_t largest(const std::vector<std::uint64_t>& cycles) {
  // The empty check is needed because max_element would return end(), which must not be
  // dereferenced.
  return cycles.empty() ? 0 : *std::max_element(cycles.begin(), cycles.end());
}

}  // namespace zur_codegen::estimate::program
