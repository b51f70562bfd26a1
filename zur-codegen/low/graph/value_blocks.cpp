/*
 * Renders one value's shards for debug output, the block list before the value id.
 */
#include "zur-codegen/low/graph/value_blocks.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

void write_debug(zur_common::DebugWriter& w, const ValueBlocks& blocks) {
  w.record("ValueBlocks").field("blocks", blocks.blocks).field("value", blocks.value).finish();
}

}  // namespace zur_codegen::low::graph
