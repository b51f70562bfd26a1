/*
 * Prints a deferred input as a record of its producer, its source and its transform, in
 * declaration order.
 */
#include "zur-codegen/mid/operator/deferred_input_plan.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::mid::op {

void write_debug(zur_common::DebugWriter& w, const DeferredInputPlan& plan) {
  w.record("DeferredInputPlan")
      .field("producer", plan.producer)
      .field("source", plan.source)
      .field("transform", plan.transform)
      .finish();
}

}  // namespace zur_codegen::mid::op
