/*
 * Prints a view pair as a debug record, leaving the format of each side to its own writer.
 */
#include "zur-codegen/low/expand/mapping/view_pair.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::expand::mapping {

void write_debug(zur_common::DebugWriter& w, const ViewPair& pair) {
  w.record("ViewPair").field("source", pair.source).field("destination", pair.destination).finish();
}

}  // namespace zur_codegen::low::expand::mapping
