/*
 * Compares kernel runs by content and prints them, along with their operands and shared metadata,
 * as debug records.
 */
#include "zur-codegen/low/graph/kernel_run.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

bool operator==(const KernelRun& a, const KernelRun& b) {
  // Equal addresses settle the common case of a shared record without a deep comparison. Otherwise
  // both pointers must be non-null before the contents are compared, so null equals only null.
  const bool same_metadata =
      a.metadata == b.metadata || (a.metadata != nullptr && b.metadata != nullptr && *a.metadata == *b.metadata);
  // The flops take part too, so a run whose counts are still absent differs from the same run with
  // counts filled in.
  return same_metadata && a.flops == b.flops && a.operands == b.operands && a.output == b.output &&
         a.extra_outputs == b.extra_outputs;
}

void write_debug(zur_common::DebugWriter& w, const KernelRunMetadata& metadata) {
  w.record("KernelRunMetadata")
      .field("kernel", metadata.kernel)
      .field("requirements", metadata.requirements)
      .field("provenance", metadata.provenance)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const KernelOperand& operand) {
  w.record("KernelOperand").field("views", operand.views).finish();
}

void write_debug(zur_common::DebugWriter& w, const KernelRun& run) {
  w.record("KernelRun")
      .field("flops", run.flops)
      .field("metadata", run.metadata)
      .field("operands", run.operands)
      .field("output", run.output)
      .field("extra_outputs", run.extra_outputs)
      .finish();
}

}  // namespace zur_codegen::low::graph
