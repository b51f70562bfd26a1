/*
 * Prints a grouped-layout wish through the debug writer as a named record of two fields, block
 * width first, then group count.
 */
#include "zur-codegen/mid/candidates/demand/grouped_output_layout.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::mid::candidates::demand {

void write_debug(zur_common::DebugWriter& w, const GroupedOutputLayout& layout) {
  w.record("GroupedOutputLayout").field("column_block", layout.column_block).field("groups", layout.groups).finish();
}

}  // namespace zur_codegen::mid::candidates::demand
