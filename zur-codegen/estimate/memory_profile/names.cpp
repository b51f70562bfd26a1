/*
 * Builds the map from graph values to readable names and looks entries up in it. Graph inputs go
 * in first, sequences then regroup them, and a walk over the operations adds results and repeat
 * body arguments. The walk reads the map it is filling, so a value has to be entered before a
 * repeat that takes it is reached.
 */
#include "zur-codegen/estimate/memory_profile/names.hpp"

#include <fmt/format.h>

#include <variant>

namespace zur_codegen::estimate::memory_profile {

namespace names {

namespace {

// The body argument `i` of `repeat`, named after what feeds it from outside.
DisplayName argument_source(const graph::Operation& operation, const graph::Repeat& repeat, std::size_t i,
                            const graph::ComputeGraph& graph, const NameMap& map) {
  if (i < operation.inputs.size()) {
    const auto found = map.find(operation.inputs[i]);
    if (found != map.end()) return found->second;
    return DisplayName{"region argument", "region argument"};
  }
  // Body arguments follow the operation's inputs first, then the iterated sequences. With 2
  // inputs, argument 2 is iterated input 0.
  const std::size_t iterated = i - operation.inputs.size();
  if (iterated < repeat.iterated_inputs.size()) {
    const std::uint32_t sequence = repeat.iterated_inputs[iterated].index;
    if (sequence < graph.sequences.size()) {
      const std::string& name = graph.sequences[sequence].name;
      return DisplayName{name, name};
    }
  }
  // A body with more arguments than the repeat feeds: nothing outside names it.
  return DisplayName{"region argument", "region argument"};
}

}  // namespace

void visit(std::span<const graph::Operation> operations, const graph::ComputeGraph& graph, NameMap& map) {
  for (const graph::Operation& operation : operations) {
    for (std::size_t i = 0; i < operation.results.size(); ++i) {
      const std::string name = fmt::format("operation {} result {}", operation.id.index, i);
      map.insert_or_assign(operation.results[i], DisplayName{name, name});
    }
    const auto* repeat = std::get_if<graph::Repeat>(&operation.kind.value);
    if (repeat == nullptr) continue;
    for (std::size_t i = 0; i < repeat->body.arguments.size(); ++i) {
      DisplayName source = argument_source(operation, *repeat, i, graph, map);
      // Keeping the source's group puts the argument in the same row as the value that feeds it.
      map.insert_or_assign(repeat->body.arguments[i], DisplayName{source.name + " (body argument)", source.group});
    }
    // Runs after the arguments are named, since a nested repeat may take them as its inputs.
    visit(repeat->body.operations, graph, map);
  }
}

}  // namespace names

NameMap name_map(const graph::ComputeGraph& graph) {
  NameMap map;
  for (const graph::GraphInput& input : graph.inputs) map.insert_or_assign(input.value, DisplayName{input.name, input.name});
  for (const graph::ValueSequence& sequence : graph.sequences) {
    for (graph::ValueId member : sequence.values) {
      const auto found = map.find(member);
      // Only graph inputs are in the map at this point, so other members are passed over. An input
      // in two sequences ends up in the later one's group.
      if (found != map.end()) found->second.group = sequence.name;
    }
  }
  names::visit(graph.operations, graph, map);
  return map;
}

DisplayName display_name(const NameMap& map, graph::ValueId origin) {
  const auto found = map.find(origin);
  if (found != map.end()) return found->second;
  const std::string name = fmt::format("value {}", origin.index);
  return DisplayName{name, name};
}

}  // namespace zur_codegen::estimate::memory_profile
