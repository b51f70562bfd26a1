/*
 * Writes each id as its type name around the bare number, so value 3 and operation 3 stay distinct
 * in debug output.
 */
#include "zur-codegen/graph/ids.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::graph {

void write_debug(zur_common::DebugWriter& w, const ValueId& id) { w.tuple("ValueId").item(id.index).finish(); }

void write_debug(zur_common::DebugWriter& w, const OperationId& id) { w.tuple("OperationId").item(id.index).finish(); }

void write_debug(zur_common::DebugWriter& w, const ValueSequenceId& id) {
  w.tuple("ValueSequenceId").item(id.index).finish();
}

}  // namespace zur_codegen::graph
