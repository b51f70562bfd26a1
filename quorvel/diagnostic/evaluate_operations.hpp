// The host reference evaluator: computes, in single precision, the value of
// every operation of a list over a map of host tensors, in list order. Two
// optional precision maps from the compiled package make it quantise as the
// device does: GEMM operands are rounded to the multiply precision of their
// operation and each result to the precision its value is stored in.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <vector>

#include "quorvel/diagnostic/host_tensor.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-common/error.hpp"

namespace quorvel::diagnostic {

using ValuePrecisions = std::map<zur_codegen::graph::ValueId, zur_codegen::mid::layout::Precision>;
using MultiplyPrecisions = std::map<zur_codegen::graph::OperationId, zur_codegen::mid::layout::Precision>;

// Adds one entry per result of each operation (replacing an entry of the same
// id), rounded by `value_precisions` when listed there. Every operand must
// already be in `values`; only the graph's value sequences are read. The first
// operator error ends the evaluation unchanged and nothing is stored for that
// operation; what earlier operations added stays. Values computed inside
// repeat bodies are not kept.
std::expected<void, zur_common::Error> evaluate_operations(std::span<const zur_codegen::graph::Operation> operations,
                                                           const zur_codegen::graph::ComputeGraph& graph,
                                                           HostValueMap& values,
                                                           const ValuePrecisions& value_precisions,
                                                           const MultiplyPrecisions& multiply_precisions);

// One Repeat: the body evaluated `count` times over a fresh map holding its
// bound arguments (carried, invariant, then entry i of each iterated
// sequence from `values`); returns the final carried values, copies of the
// carried inputs when the count is 0. A body error is returned unchanged.
std::expected<std::vector<HostTensor>, zur_common::Error> repeat_values(
    const zur_codegen::graph::Operation& operation, const zur_codegen::graph::Repeat& repeat,
    const zur_codegen::graph::ComputeGraph& graph, const HostValueMap& values,
    const ValuePrecisions& value_precisions, const MultiplyPrecisions& multiply_precisions);

}  // namespace quorvel::diagnostic
