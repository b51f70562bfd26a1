/*
 * Prints and hashes plans by walking their fields in declaration order and handing nested values
 * to their own overloads. The hash must not take in anything that `operator==` ignores, or two
 * equal plans could land in different buckets of the memo they key.
 */
#include "zur-codegen/mid/operator/operator_plan.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-codegen/mid/operator/graph_hashing.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::op {

void write_debug(zur_common::DebugWriter& w, const DeferredOutputPlan& plan) {
  w.record("DeferredOutputPlan")
      .field("source_input", plan.source_input)
      .field("transform", plan.transform)
      .field("unfused_cycles", plan.unfused_cycles)
      .field("unfused_exchange_cycles", plan.unfused_exchange_cycles)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const OperatorPlan& plan) {
  w.record("OperatorPlan")
      .field("operator", plan.op)
      .field("dispatch", plan.dispatch)
      .field("requirements", plan.requirements)
      .field("deferred_output", plan.deferred_output)
      .finish();
}

void hash_append(layout::Hasher& h, const DeferredOutputPlan& plan) {
  h.word(plan.source_input);
  hash_append(h, plan.transform);
  h.word(plan.unfused_cycles);
  h.word(plan.unfused_exchange_cycles);
}

void hash_append(layout::Hasher& h, const OperatorPlan& plan) {
  hash_append(h, plan.op);
  hash_append(h, plan.dispatch);
  hash_append(h, plan.requirements);
  // The presence flag goes in ahead of the payload, so a plan without a deferred output still adds
  // a word and its hashed sequence differs from one that has it.
  h.word(plan.deferred_output.has_value());
  if (plan.deferred_output) hash_append(h, *plan.deferred_output);
}

}  // namespace zur_codegen::mid::op

std::size_t std::hash<zur_codegen::mid::op::OperatorPlan>::operator()(
    const zur_codegen::mid::op::OperatorPlan& plan) const noexcept {
  return zur_codegen::mid::layout::hash_of(plan);
}
