/*
 * Prints a conversion plan as one record, with the ranges to zero before the staging buffer.
 */
#include "zur-codegen/low/copy/copy_plan.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::copy {

void write_debug(zur_common::DebugWriter& w, const CopyPlan& plan) {
  w.record("CopyPlan").field("clears", plan.clears).field("staging", plan.staging).finish();
}

}  // namespace zur_codegen::low::copy
