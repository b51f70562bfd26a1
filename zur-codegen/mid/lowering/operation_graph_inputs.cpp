/*
 * Gathers what an operation reads by copying its inputs and, for a repeat, looking up each
 * iterated sequence in the graph.
 */
#include "zur-codegen/mid/lowering/operation_graph_inputs.hpp"

#include <variant>

#include "zur-common/error.hpp"

namespace zur_codegen::mid::lowering {

std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation, const graph::ComputeGraph& graph) {
  std::vector<graph::ValueId> values = operation.inputs;
  if (const auto* repeat = std::get_if<graph::Repeat>(&operation.kind.value)) {
    for (const graph::ValueSequenceId sequence : repeat->iterated_inputs) {
      ZUR_ASSERT(sequence.index < graph.sequences.size(), "a repeat iterates over a sequence of its graph");
      const auto& entries = graph.sequences[sequence.index].values;
      // Nothing is deduplicated: a value that is both an input and a sequence entry appears twice.
      values.insert(values.end(), entries.begin(), entries.end());
    }
  }
  return values;
}

}  // namespace zur_codegen::mid::lowering
