// The shards of one tensor under one layout, grouped by identical logical
// ranges: a group is one box of elements and the ascending tiles that hold
// exactly it (replicas fall into one group; a tile of a linear tiling holds
// one group per row piece). Stored flat, so that pricing a conversion on
// thousands of tiles allocates per layout, not per tile or per shard.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"

namespace zur_codegen::estimate::cycles {

// [start, end) along one axis, padding excluded.
using ShardRange = std::pair<std::uint32_t, std::uint32_t>;

struct ShardGroups {
  std::size_t rank = 0;
  // Group g spans ranges [g × rank, (g + 1) × rank).
  std::vector<ShardRange> ranges;
  // Group g is held by tiles [first_tile[g], first_tile[g + 1]), ascending.
  std::vector<std::uint32_t> first_tile{0};
  std::vector<std::uint16_t> tiles;

  std::size_t size() const { return first_tile.size() - 1; }
  std::span<const ShardRange> box(std::size_t group) const { return {ranges.data() + group * rank, rank}; }
  std::span<const std::uint16_t> holders(std::size_t group) const {
    return {tiles.data() + first_tile[group], tiles.data() + first_tile[group + 1]};
  }
};

// Groups in ascending order of their ranges. None when the layout does not
// resolve against the shape.
std::optional<ShardGroups> shard_groups(const zur_codegen::mid::layout::Layout& layout,
                                        const graph::TensorShape& shape);

// The same for an explicit list of (tile, extents) entries, every one with
// `rank` extents.
ShardGroups shard_groups(std::span<const zur_codegen::mid::resolved::TileExtents> shards, std::size_t rank);

// Some axis is empty (start ≥ end): the box holds no element.
bool is_empty_box(std::span<const ShardRange> box);

// Two boxes of the same rank share an element. Inline: it runs once for every
// candidate piece of a conversion.
inline bool boxes_meet(std::span<const ShardRange> a, std::span<const ShardRange> b) {
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    if (std::max(a[axis].first, b[axis].first) >= std::min(a[axis].second, b[axis].second)) return false;
  }
  return true;
}

}  // namespace zur_codegen::estimate::cycles
