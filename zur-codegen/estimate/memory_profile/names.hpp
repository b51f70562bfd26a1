// Display names of the planner memory profile: every graph value a recorded
// value may come from, mapped to a name and a group (the row its allocation
// is gathered under), after graph inputs, value sequences, operation results
// and repeat body arguments.
#pragma once

#include <map>
#include <span>
#include <string>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"

namespace zur_codegen::estimate::memory_profile {

struct DisplayName {
  std::string name;
  std::string group;
  friend bool operator==(const DisplayName&, const DisplayName&) = default;
};

// By graph value id, in id order.
using NameMap = std::map<graph::ValueId, DisplayName>;

namespace names {

// Names the results of `operations` ("operation {o} result {i}") and the body
// arguments of their repeats (after the outer input or iterated sequence they
// stand for, with " (body argument)"), then the bodies' own operations;
// later entries replace earlier ones.
void visit(std::span<const graph::Operation> operations, const graph::ComputeGraph& graph, NameMap& map);

}  // namespace names

// Graph inputs, then value sequences as groups of their members, then
// `names::visit` over the top-level operations.
NameMap name_map(const graph::ComputeGraph& graph);

// The entry of `origin`, or "value {origin}" as both name and group.
DisplayName display_name(const NameMap& map, graph::ValueId origin);

}  // namespace zur_codegen::estimate::memory_profile
