// One step of a mid-level program: a primitive, a planned operator with its
// plan (and, once implemented, the shared program of primitives it expands
// to), a format conversion, or a counted repeat of a nested region. Copying an
// operation copies everything but the implementation, which is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/memory/memory_peaks.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"
#include "zur-codegen/mid/operator/conversion_plan.hpp"
#include "zur-codegen/mid/operator/deferred_input_plan.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/primitive.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid {

struct MidProgram;
struct MidOperation;

// The body of a repeat.
struct MidRegion {
  std::vector<MidValueId> arguments;
  std::vector<MidOperation> operations;
  // Handed to the next iteration.
  std::vector<MidValueId> yields;
  // Of one iteration.
  std::uint64_t estimated_cycles = 0;
  estimate::memory::MemoryPeaks peak_memory;
};

// A counted loop; the counts mirror the graph's repeat: the operation's
// leading `carried_inputs` inputs are carried between iterations, the next
// `invariant_inputs` stay the same, and each iterated sequence lists its value
// for every iteration.
struct MidRepeat {
  std::uint32_t count = 1;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  std::vector<std::vector<MidValueId>> iterated_inputs;
  MidRegion body;
};

// A planned operator. An input with a deferred plan is not materialised but
// another value seen through a view.
struct OperatorOperation {
  op::OperatorPlan plan;
  std::vector<std::optional<op::DeferredInputPlan>> deferred_inputs;
  // Filled in by the implementation service; absent until then.
  std::shared_ptr<const MidProgram> implementation;
};

struct MidOperationKind {
  std::variant<primitive::Primitive, OperatorOperation, op::ConversionPlan, MidRepeat> value;
};

struct MidOperation {
  std::optional<graph::OperationId> source;
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  MidOperationKind kind;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t estimated_exchange_cycles = 0;

  // The inputs, then for a repeat every value of every iterated sequence.
  std::vector<MidValueId> read_values() const;
};

// The operation's primitive step of kind `Alternative` (e.g. `Primitive::Compute`), or null.
template <class Alternative>
const Alternative* primitive_of(const MidOperation& operation) {
  const auto* step = std::get_if<primitive::Primitive>(&operation.kind.value);
  return step == nullptr ? nullptr : std::get_if<Alternative>(&step->value);
}
inline const primitive::Primitive::Compute* compute_of(const MidOperation& operation) {
  return primitive_of<primitive::Primitive::Compute>(operation);
}
inline const primitive::Primitive::Copy* copy_of(const MidOperation& operation) {
  return primitive_of<primitive::Primitive::Copy>(operation);
}

void write_debug(zur_common::DebugWriter& w, const MidRegion& region);
void write_debug(zur_common::DebugWriter& w, const MidRepeat& repeat);
void write_debug(zur_common::DebugWriter& w, const OperatorOperation& op);
// `Primitive(..)`, `Operator { plan: .., deferred_inputs: .., implementation: None }`,
// `Convert(ConversionPlan { .. })`, `Repeat(MidRepeat { .. })`.
void write_debug(zur_common::DebugWriter& w, const MidOperationKind& kind);
void write_debug(zur_common::DebugWriter& w, const MidOperation& operation);

}  // namespace zur_codegen::mid
