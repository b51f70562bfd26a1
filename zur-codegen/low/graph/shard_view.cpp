/*
 * Renders a shard view for debug output as a record holding its shard, then its extents.
 */
#include "zur-codegen/low/graph/shard_view.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

void write_debug(zur_common::DebugWriter& w, const ShardView& view) {
  w.record("ShardView").field("shard", view.shard).field("extents", view.extents).finish();
}

}  // namespace zur_codegen::low::graph
