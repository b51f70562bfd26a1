// One input of a repeat that a tile consumes one block per iteration: the
// blocks, which placement lays out side by side at no less than `stride`
// bytes apart, the alignment the body needs of each, and the tile whose work
// list runs the repeat.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/low/graph/ids.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::place {

struct IteratedGroup {
  // One shard per iteration, in iteration order.
  std::vector<low::graph::BlockValueId> blocks;
  std::uint32_t stride = 0;
  std::uint32_t alignment = 0;
  std::uint16_t tile = 0;

  friend bool operator==(const IteratedGroup&, const IteratedGroup&) = default;
};

void write_debug(zur_common::DebugWriter& w, const IteratedGroup& group);

}  // namespace zur_codegen::place
