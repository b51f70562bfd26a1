/*
 * Prints one shard as a debug record, with its type, extents and definition ahead of the id and
 * tile that locate it.
 */
#include "zur-codegen/low/graph/block_value.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

void write_debug(zur_common::DebugWriter& w, const BlockValue& value) {
  w.record("BlockValue")
      .field("tensor_type", value.tensor_type)
      .field("extents", value.extents)
      .field("definition", value.definition)
      .field("id", value.id)
      .field("tile", value.tile)
      .finish();
}

}  // namespace zur_codegen::low::graph
