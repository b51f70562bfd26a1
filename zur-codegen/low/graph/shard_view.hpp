// The part of one shard that a kernel operand, a copy or an exchange endpoint
// touches: the shard and one range per axis, in the shard's axis order.
// Views order by shard, then by their extents element by element (each by
// axis, start, logical end, physical end), a prefix before a longer list.
#pragma once

#include <compare>
#include <vector>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

struct ShardView {
  BlockValueId shard;
  std::vector<mid::layout::ShardExtent> extents;

  friend auto operator<=>(const ShardView&, const ShardView&) = default;
  friend bool operator==(const ShardView&, const ShardView&) = default;
};

// `ShardView { shard: BlockValueId(3), extents: [..] }`.
void write_debug(zur_common::DebugWriter& w, const ShardView& view);

}  // namespace zur_codegen::low::graph
