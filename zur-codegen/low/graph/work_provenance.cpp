/*
 * Renders work provenance for debug output; the record's reason field is written as a bare name by
 * the enum overload.
 */
#include "zur-codegen/low/graph/work_provenance.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

void write_debug(zur_common::DebugWriter& w, WorkReason reason) {
  // Without a default case, compilers can warn when a new reason has no name here.
  switch (reason) {
    case WorkReason::OperatorKernel: return w.unit("OperatorKernel");
    case WorkReason::OperatorInputs: return w.unit("OperatorInputs");
    case WorkReason::PrecisionCast: return w.unit("PrecisionCast");
    case WorkReason::LayoutRearrangement: return w.unit("LayoutRearrangement");
    case WorkReason::Repeat: return w.unit("Repeat");
  }
  // Reached only by a number outside the enumerators, such as 5.
  w.unit("Unknown");
}

void write_debug(zur_common::DebugWriter& w, const WorkProvenance& provenance) {
  w.record("WorkProvenance")
      .field("operation", provenance.operation)
      .field("value", provenance.value)
      .field("reason", provenance.reason)
      .finish();
}

}  // namespace zur_codegen::low::graph
