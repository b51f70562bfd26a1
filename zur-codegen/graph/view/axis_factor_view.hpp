// A reshaping view that moves a factor F between two distinct axes. Not
// reversed: the split axis is cut into F consecutive chunks and chunk j becomes
// the fastest-varying part of the merge axis (view index = source index × F + j);
// reversed is the inverse with the same fields. Also maps boxes and shard
// extents of the viewed tensor back to the source, when they do not straddle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::graph::view {

// A half-open index range [first, second) of one axis.
using IndexRange = std::pair<std::uint32_t, std::uint32_t>;

struct AxisFactorView {
  std::size_t split_axis = 0;
  std::size_t merge_axis = 0;
  std::uint32_t factor = 0;
  bool reversed = false;

  // The viewed shape; nothing for a zero factor, equal or out-of-range axes,
  // a divided dimension that is not a multiple of the factor, or a multiplied
  // dimension that leaves 32 bits.
  std::optional<TensorShape> output_shape(const TensorShape& source) const;

  // The box `ranges` (one per axis of `viewed`) in source coordinates, or
  // nothing when `viewed` is not this view of `source`, the box is malformed,
  // or it straddles (more than one merge-axis index, or, reversed, more than
  // one source block of the split axis).
  std::optional<std::vector<IndexRange>> map_slice(const TensorShape& source, const TensorShape& viewed,
                                                   std::span<const IndexRange> ranges) const;

  // The shard extents (one per axis of `viewed`, in axis order) in source
  // coordinates, with the distance of the mapped split-axis start from the given
  // one; nothing where map_slice gives nothing or the distance would be negative.
  std::optional<std::pair<std::vector<mid::layout::ShardExtent>, std::uint32_t>> source_extents(
      const TensorShape& source, const TensorShape& viewed, std::span<const mid::layout::ShardExtent> extents) const;

  friend bool operator==(const AxisFactorView&, const AxisFactorView&) = default;
};

void write_debug(zur_common::DebugWriter& w, const AxisFactorView& view);

}  // namespace zur_codegen::graph::view
