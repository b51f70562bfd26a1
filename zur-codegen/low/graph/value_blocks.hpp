// The shards of one mid-level value, in creation order.
#pragma once

#include <vector>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

struct ValueBlocks {
  std::vector<BlockValueId> blocks;
  mid::MidValueId value;

  friend bool operator==(const ValueBlocks&, const ValueBlocks&) = default;
};

void write_debug(zur_common::DebugWriter& w, const ValueBlocks& blocks);

}  // namespace zur_codegen::low::graph
