// A source view paired with the destination view that receives its elements:
// the unit the copy planners pad, cut at panel boundaries and walk. Both
// views describe boxes of the same shape, each inside its own shard.
#pragma once

#include "zur-codegen/low/graph/shard_view.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::expand::mapping {

struct ViewPair {
  graph::ShardView source;
  graph::ShardView destination;

  friend bool operator==(const ViewPair&, const ViewPair&) = default;
};

// `ViewPair { source: ShardView { .. }, destination: ShardView { .. } }`.
void write_debug(zur_common::DebugWriter& w, const ViewPair& pair);

}  // namespace zur_codegen::low::expand::mapping
