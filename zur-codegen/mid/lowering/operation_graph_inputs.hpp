// The graph values one operation reads: its inputs and, for a repeat, every
// entry of each sequence it iterates over.
#pragma once

#include <vector>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"

namespace zur_codegen::mid::lowering {

// The inputs in order, then for a repeat the entries of its iterated
// sequences, sequence by sequence. The sequences must exist in `graph`.
std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation, const graph::ComputeGraph& graph);

}  // namespace zur_codegen::mid::lowering
