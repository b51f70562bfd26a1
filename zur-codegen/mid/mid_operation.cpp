/*
 * Lists the values an operation reads and prints operations in debug form. Printing recurses: an
 * operation writes its kind, a repeat writes its body region with the operations in it, and an
 * operator writes its implementation, which is again a program of operations. An implementation
 * shared by several operators is printed in full under each of them.
 */
#include "zur-codegen/mid/mid_operation.hpp"

#include "zur-codegen/mid/mid_program.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid {
namespace {

// The shared implementation prints like an optional program: `None` or `Some(MidProgram { .. })`.
struct SharedImplementation {
  // Borrowed from the operator's shared pointer, so it is valid only while that operator is alive.
  const MidProgram* program;
};

void write_debug(zur_common::DebugWriter& w, const SharedImplementation& shared) {
  if (shared.program == nullptr) return w.unit("None");
  w.tuple("Some").item(*shared.program).finish();
}

}  // namespace

std::vector<MidValueId> MidOperation::read_values() const {
  std::vector<MidValueId> values = inputs;
  if (const auto* repeat = std::get_if<MidRepeat>(&kind.value)) {
    // Inputs {1, 2} with sequences {3, 4} and {5} give {1, 2, 3, 4, 5}. Repeated values stay, and
    // reads made inside the body are not added.
    for (const auto& sequence : repeat->iterated_inputs) values.insert(values.end(), sequence.begin(), sequence.end());
  }
  return values;
}

void write_debug(zur_common::DebugWriter& w, const MidRegion& region) {
  w.record("MidRegion")
      .field("arguments", region.arguments)
      .field("operations", region.operations)
      .field("yields", region.yields)
      .field("estimated_cycles", region.estimated_cycles)
      .field("peak_memory", region.peak_memory)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const MidRepeat& repeat) {
  w.record("MidRepeat")
      .field("count", repeat.count)
      .field("carried_inputs", repeat.carried_inputs)
      .field("invariant_inputs", repeat.invariant_inputs)
      .field("iterated_inputs", repeat.iterated_inputs)
      .field("body", repeat.body)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const OperatorOperation& op) {
  w.record("Operator")
      .field("plan", op.plan)
      .field("deferred_inputs", op.deferred_inputs)
      .field("implementation", SharedImplementation{op.implementation.get()})
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const MidOperationKind& kind) {
  if (const auto* primitive = std::get_if<primitive::Primitive>(&kind.value)) {
    w.tuple("Primitive").item(*primitive).finish();
  } else if (const auto* op = std::get_if<OperatorOperation>(&kind.value)) {
    // Written without a surrounding tuple, since the record already carries the name `Operator`.
    write_debug(w, *op);
  } else if (const auto* convert = std::get_if<op::ConversionPlan>(&kind.value)) {
    w.tuple("Convert").item(*convert).finish();
  } else {
    // Takes whatever the branches above leave, which is a repeat. A further alternative needs its
    // own branch, or `std::get` throws here.
    w.tuple("Repeat").item(std::get<MidRepeat>(kind.value)).finish();
  }
}

void write_debug(zur_common::DebugWriter& w, const MidOperation& operation) {
  w.record("MidOperation")
      .field("source", operation.source)
      .field("inputs", operation.inputs)
      .field("results", operation.results)
      .field("kind", operation.kind)
      .field("estimated_cycles", operation.estimated_cycles)
      .field("estimated_exchange_cycles", operation.estimated_exchange_cycles)
      .finish();
}

}  // namespace zur_codegen::mid
