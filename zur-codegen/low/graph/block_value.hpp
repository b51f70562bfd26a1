// One shard: the piece of a value (or a buffer) held by one tile, with the
// type of the whole value it belongs to, the index ranges it covers along
// every axis, where its contents come from, its own id and its tile. It holds
// the product of its physical extent lengths in elements of its precision.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_definition.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

struct BlockValue {
  mid::layout::TensorType tensor_type;
  // One per axis of the value, in axis order.
  std::vector<mid::layout::ShardExtent> extents;
  ShardDefinition definition;
  // Its own index in the graph's values.
  BlockValueId id;
  std::uint16_t tile = 0;

  friend bool operator==(const BlockValue&, const BlockValue&) = default;
};

void write_debug(zur_common::DebugWriter& w, const BlockValue& value);

}  // namespace zur_codegen::low::graph
