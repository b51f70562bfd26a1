/*
 * Prints a value id as its type name around the plain index.
 */
#include "zur-codegen/mid/mid_value_id.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::mid {

void write_debug(zur_common::DebugWriter& w, const MidValueId& id) { w.tuple("MidValueId").item(id.index).finish(); }

}  // namespace zur_codegen::mid
