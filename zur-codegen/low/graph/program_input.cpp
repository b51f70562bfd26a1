/*
 * Prints a program input as a debug record, from its name and mid-level value to its kind and
 * shards.
 */
#include "zur-codegen/low/graph/program_input.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

void write_debug(zur_common::DebugWriter& w, const ProgramInput& input) {
  w.record("ProgramInput")
      .field("name", input.name)
      .field("value", input.value)
      .field("kind", input.kind)
      .field("shards", input.shards)
      .finish();
}

}  // namespace zur_codegen::low::graph
