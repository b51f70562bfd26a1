/*
 * Prints a conversion plan and its strategy by name, and feeds a strategy to the hasher as its
 * enumerator value.
 */
#include "zur-codegen/mid/operator/conversion_plan.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::op {

void write_debug(zur_common::DebugWriter& w, ConversionStrategy strategy) {
  // With no default case, a compiler that warns about unhandled enumerators points here when a
  // strategy is added.
  switch (strategy) {
    case ConversionStrategy::LocalKernel:
      return w.unit("LocalKernel");
    case ConversionStrategy::DirectRetile:
      return w.unit("DirectRetile");
    case ConversionStrategy::StageLogicalThenTransform:
      return w.unit("StageLogicalThenTransform");
  }
}

void write_debug(zur_common::DebugWriter& w, const ConversionPlan& plan) {
  w.record("ConversionPlan").field("input", plan.input).field("output", plan.output).field("strategy", plan.strategy).finish();
}

void hash_append(layout::Hasher& h, ConversionStrategy strategy) { h.word(static_cast<std::uint8_t>(strategy)); }

}  // namespace zur_codegen::mid::op
