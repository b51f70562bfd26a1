/*
 * Prints a repeat run as one debug record: the bindings first, then the tile's body, the
 * provenance and the iteration count.
 */
#include "zur-codegen/low/repeat_run.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low {

void write_debug(zur_common::DebugWriter& w, const RepeatRun& run) {
  w.record("RepeatRun")
      .field("carried", run.carried)
      .field("invariant", run.invariant)
      .field("iterated", run.iterated)
      .field("body", run.body)
      .field("provenance", run.provenance)
      .field("count", run.count)
      .finish();
}

}  // namespace zur_codegen::low
