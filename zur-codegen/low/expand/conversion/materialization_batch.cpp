/*
 * Prints a deferred copy as a named record, its fields in declaration order, in the form the
 * header gives as an example.
 */
#include "zur-codegen/low/expand/conversion/materialization_batch.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::expand::conversion {

void write_debug(zur_common::DebugWriter& w, const DeferredCopy& copy) {
  w.record("DeferredCopy")
      .field("source", copy.source)
      .field("destination", copy.destination)
      .field("order", copy.order)
      .finish();
}

}  // namespace zur_codegen::low::expand::conversion
