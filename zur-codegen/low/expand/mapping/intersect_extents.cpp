/*
 * Intersects two extent boxes axis by axis in one shared loop, which gives up at the first axis
 * without overlap. The two public functions differ only in the flag that decides whether padding
 * can survive.
 */
#include "zur-codegen/low/expand/mapping/intersect_extents.hpp"

#include <algorithm>
#include <cstdint>

#include "zur-common/checked.hpp"

namespace zur_codegen::low::expand::mapping {

using mid::layout::ShardExtent;

namespace {

std::optional<std::vector<ShardExtent>> intersect(std::span<const ShardExtent> a, std::span<const ShardExtent> b,
                                                  bool shared_padding) {
  const std::size_t n = std::min(a.size(), b.size());
  std::vector<ShardExtent> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t start = std::max(a[i].start, b[i].start);
    const std::uint32_t end = std::min(a[i].logical_end, b[i].logical_end);
    // Overlap is judged on logical ends, so boxes that meet only in their padding do not
    // intersect.
    if (start >= end) return std::nullopt;
    std::uint32_t pad = 0;
    // Padding directly follows the intersection only where both boxes end together. For [0, 10)
    // padded to 16 and [4, 10) padded to 12, the result is [4, 10) with a pad of min(6, 2) = 2, so
    // its physical end is 12.
    if (shared_padding && a[i].logical_end == b[i].logical_end) {
      pad = std::min(zur_common::saturating_sub(a[i].physical_end, end),
                     zur_common::saturating_sub(b[i].physical_end, end));
    }
    // end + pad cannot wrap: pad is at most a physical end minus end.
    out.push_back(ShardExtent{.axis = a[i].axis, .start = start, .logical_end = end, .physical_end = end + pad});
  }
  return out;
}

}  // namespace

std::optional<std::vector<ShardExtent>> intersect_extents(std::span<const ShardExtent> a,
                                                          std::span<const ShardExtent> b) {
  return intersect(a, b, false);
}

std::optional<std::vector<ShardExtent>> intersect_extents_with_shared_padding(std::span<const ShardExtent> a,
                                                                              std::span<const ShardExtent> b) {
  return intersect(a, b, true);
}

}  // namespace zur_codegen::low::expand::mapping
