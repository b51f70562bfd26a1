/*
 * Prints each id as its type name around the index, so that equal indices into different tables
 * stay distinguishable in debug text and checker messages.
 */
#include "zur-codegen/low/graph/ids.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

void write_debug(zur_common::DebugWriter& w, const BlockValueId& id) { w.tuple("BlockValueId").item(id.index).finish(); }
void write_debug(zur_common::DebugWriter& w, const ExchangePhaseId& id) {
  w.tuple("ExchangePhaseId").item(id.index).finish();
}
void write_debug(zur_common::DebugWriter& w, const LocalCopyId& id) { w.tuple("LocalCopyId").item(id.index).finish(); }

}  // namespace zur_codegen::low::graph
