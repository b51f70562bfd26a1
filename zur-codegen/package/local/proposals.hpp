// The candidate recipes of one search step: copies of the incumbent's
// effective recipe that each differ in one small way (a packing row count, a
// reduction count, disjoint copy sources, one operation's plan, its early
// cast, or an opened result boundary). The order is fixed, since the search
// ranks candidates with a stable sort and builds earlier proposals first among
// equal estimates.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/recipe.hpp"

namespace zur_codegen::package::local::proposals {

// Appends every operation of `operations` that is not a repeat to `order`,
// and in place of each repeat the operations of its body, depth first.
void visit(std::span<const graph::Operation> operations, std::vector<const graph::Operation*>& order);

// The candidates for incumbent recipe `recipe` with its plan `alternatives`,
// in proposal order; duplicates are kept.
std::vector<mid::baseline::Recipe> generate(
    const mid::baseline::Recipe& recipe,
    const std::map<graph::OperationId, std::vector<mid::op::OperatorPlan>>& alternatives,
    const graph::ComputeGraph& graph, std::uint64_t max_parallel_reductions);

}  // namespace zur_codegen::package::local::proposals
