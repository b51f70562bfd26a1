// The common part of two extent boxes (one ShardExtent per axis, in axis
// order). The copy planners intersect a requested box with the boxes of the
// shards that hold the value; an intersection that is empty along any axis
// (touching boxes included) is no intersection at all.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_codegen::low::expand::mapping {

// Per axis, as far as the shorter box reaches: the larger start up to the
// smaller logical end, on `a`'s axis, with no padding. None when an axis is
// empty; an empty box when either box is empty.
std::optional<std::vector<mid::layout::ShardExtent>> intersect_extents(std::span<const mid::layout::ShardExtent> a,
                                                                       std::span<const mid::layout::ShardExtent> b);

// As `intersect_extents`, but where both boxes end at the same logical end
// the intersection keeps the padding both of them have beyond it (the
// smaller of the two paddings).
std::optional<std::vector<mid::layout::ShardExtent>> intersect_extents_with_shared_padding(
    std::span<const mid::layout::ShardExtent> a, std::span<const mid::layout::ShardExtent> b);

}  // namespace zur_codegen::low::expand::mapping
