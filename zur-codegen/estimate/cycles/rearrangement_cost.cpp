/*
 * Hands both cycle counts to the debug writer unchanged, so an infeasible cost shows its marker in
 * both fields.
 */
#include "zur-codegen/estimate/cycles/rearrangement_cost.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::cycles {

void write_debug(zur_common::DebugWriter& w, const RearrangementCost& cost) {
  w.record("RearrangementCost").field("total", cost.total).field("exchange", cost.exchange).finish();
}

}  // namespace zur_codegen::estimate::cycles
