/*
 * Builds a graph by appending to shared tables: new values draw ids from the graph's counters, and
 * their shapes are recorded so that later operations can be checked against them. Methods for
 * simple operations go through `inferred_result`, while `repeat` lets a callback fill a nested
 * region that is handed the same counters. Sequences, repeats and outputs refer to values the
 * graph already holds, so those have to be created first. Refusals are returned as `GraphError`
 * values.
 */
#include "zur-codegen/graph/compute_graph.hpp"

#include <limits>
#include <utility>

#include "zur-codegen/graph/operation_list.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::graph {
namespace {

std::unexpected<GraphError> error(GraphError e) { return std::unexpected(std::move(e)); }

}  // namespace

// The name is checked before an id is drawn, so a refusal leaves the graph unchanged. Equal names
// are not refused.
std::expected<ValueId, GraphError> ComputeGraph::input(std::string name, GraphInputKind kind, TensorShape shape) {
  if (name.empty()) return error({GraphError::EmptyName{}});
  const ValueId id = allocate_values(next_value, 1).front();
  values.insert(id);
  // The shape is copied here because the input record below takes the original by move.
  shapes.insert_or_assign(id, shape);
  inputs.push_back(GraphInput{std::move(name), kind, id, std::move(shape)});
  return id;
}

std::expected<ValueId, GraphError> ComputeGraph::host_input(std::string name, TensorShape shape) {
  return input(std::move(name), GraphInputKind::Host, std::move(shape));
}

std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string name, TensorShape shape) {
  return input(std::move(name), GraphInputKind::Parameter, std::move(shape));
}

// The list may be empty. Otherwise the entries must share the first one's shape, and the error
// carries the position of the first that differs: shapes A, A, B report 2.
std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(std::string name,
                                                                        std::vector<ValueId> entries) {
  if (name.empty()) return error({GraphError::EmptyName{}});
  if (auto valid = validate_inputs(values, entries); !valid) return std::unexpected(valid.error());
  if (!entries.empty()) {
    if (const TensorShape* first = value_shape(entries.front())) {
      for (std::size_t i = 1; i < entries.size(); ++i) {
        const TensorShape* shape = value_shape(entries[i]);
        if (shape == nullptr || *shape != *first) return error({GraphError::SequenceShape{i}});
      }
    }
  }
  ZUR_ASSERT(next_sequence < std::numeric_limits<std::uint32_t>::max(), "sequence ids exhausted");
  // `repeat` uses the id as a position in `sequences`, so every id drawn must be matched by
  // exactly one push.
  const ValueSequenceId id{next_sequence++};
  sequences.push_back(ValueSequence{id, std::move(name), std::move(entries)});
  return id;
}

// The common path of the operations whose result shape is inferred; the helper receives the
// graph's own tables and counters.
std::expected<ValueId, GraphError> ComputeGraph::inferred_result(OperationKind kind, std::vector<ValueId> inputs_) {
  return detail::inferred_result(operations, values, shapes, next_operation, next_value, std::move(kind),
                                 std::move(inputs_));
}

std::expected<ValueId, GraphError> ComputeGraph::gemm(ValueId left, ValueId right) {
  return inferred_result(OperationKind{GemmOptions{}}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::add(ValueId left, ValueId right) {
  return inferred_result(OperationKind{Add{}}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::gelu(ValueId x) { return inferred_result(OperationKind{Gelu{}}, {x}); }

std::expected<ValueId, GraphError> ComputeGraph::layer_norm(ValueId x, ValueId scale, ValueId bias) {
  return inferred_result(OperationKind{LayerNorm{}}, {x, scale, bias});
}

// Default options mean no causal masking and, as the variant's first alternative, scaling by the
// query width.
std::expected<ValueId, GraphError> ComputeGraph::flash_attention(ValueId query, ValueId key, ValueId value) {
  return inferred_result(OperationKind{AttentionOptions{}}, {query, key, value});
}

std::expected<ValueId, GraphError> ComputeGraph::view(ValueId x, view::AxisFactorView view) {
  return inferred_result(OperationKind{view}, {x});
}

std::expected<ValueId, GraphError> ComputeGraph::slice(ValueId x, AxisSlice slice) {
  return inferred_result(OperationKind{slice}, {x});
}

std::expected<ValueId, GraphError> ComputeGraph::split_heads(ValueId x, std::uint32_t heads) {
  return detail::split_heads(operations, values, shapes, next_operation, next_value, x, heads);
}

// Appends one operation whose body has its own argument ids: carried values first, then invariant
// ones, then one per iterated sequence. With 2 carried, 1 invariant and 1 sequence, arguments 0
// and 1 are carried, 2 is invariant and 3 is iterated, and the body must yield 2 values.
std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat(std::uint32_t count,
                                                                     const std::vector<ValueId>& carried,
                                                                     const std::vector<ValueId>& invariant,
                                                                     const std::vector<ValueSequenceId>& iterated,
                                                                     const RepeatBody& body) {
  if (count == 0) return error({GraphError::EmptyRepeat{}});
  if (auto valid = validate_inputs(values, carried); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_inputs(values, invariant); !valid) return std::unexpected(valid.error());
  // A sequence may be longer than the count: 5 entries pass for a count of 3, while 2 are refused.
  // The bound check comes first because the id is used as an index.
  for (ValueSequenceId id : iterated) {
    if (id.index >= sequences.size()) return error({GraphError::UnknownSequence{id}});
    const ValueSequence& sequence = sequences[id.index];
    if (sequence.values.size() < count) {
      return error({GraphError::ShortSequence{id, sequence.values.size(), count}});
    }
  }

  // From here on ids are drawn: a failure leaves the counters advanced.
  const std::size_t n_carried = carried.size();
  const std::size_t n_invariant = invariant.size();
  std::vector<ValueId> arguments = allocate_values(next_value, n_carried + n_invariant + iterated.size());
  std::vector<TensorShape> argument_shapes;
  argument_shapes.reserve(arguments.size());
  for (ValueId v : carried) argument_shapes.push_back(shapes.at(v));
  for (ValueId v : invariant) argument_shapes.push_back(shapes.at(v));
  // The first entry's shape stands for the whole sequence, since `value_sequence` accepts only
  // entries of equal shape.
  for (ValueSequenceId id : iterated) {
    // An empty sequence can only be iterated zero times, which count >= 1 has refused.
    argument_shapes.push_back(shapes.at(sequences[id.index].values.front()));
  }

  // The ids are copied into their three roles before the builder takes `arguments` by move.
  RepeatArguments split;
  split.carried.assign(arguments.begin(), arguments.begin() + n_carried);
  split.invariant.assign(arguments.begin() + n_carried, arguments.begin() + n_carried + n_invariant);
  split.iterated.assign(arguments.begin() + n_carried + n_invariant, arguments.end());

  // The graph's counters are passed on so that ids drawn inside the body continue the same
  // numbering.
  RegionBuilder builder(std::move(arguments), argument_shapes, next_operation, next_value);
  auto yields = body(builder, split);
  if (!yields) return std::unexpected(yields.error());
  // The count is checked before the loop below indexes the yields by carried position.
  if (yields->size() != n_carried) return error({GraphError::YieldArity{n_carried, yields->size()}});
  // A yield replaces the carried value in the next iteration, so its shape must not change: a
  // carried 4x8 value cannot yield 8x4. A value unknown to the region is refused with the same
  // error.
  for (std::size_t i = 0; i < n_carried; ++i) {
    auto it = builder.value_shapes.find((*yields)[i]);
    if (it == builder.value_shapes.end() || it->second != shapes.at(carried[i])) {
      return error({GraphError::YieldShape{i}});
    }
  }
  // `finish` consumes the builder, so its shapes have to be read before this point.
  auto region = std::move(builder).finish(std::move(*yields));
  if (!region) return std::unexpected(region.error());

  // The operation has one result per carried value, with the shapes the yields were just checked
  // against.
  std::vector<TensorShape> result_shapes(argument_shapes.begin(), argument_shapes.begin() + n_carried);
  // Only carried and invariant values become inputs of the operation; sequences are referred to by
  // id inside `Repeat`.
  std::vector<ValueId> operation_inputs = carried;
  operation_inputs.insert(operation_inputs.end(), invariant.begin(), invariant.end());
  Repeat repeat{count, n_carried, n_invariant, iterated, std::move(*region)};
  return append_operation(operations, values, shapes, next_operation, next_value, OperationKind{std::move(repeat)},
                          std::move(operation_inputs), std::move(result_shapes));
}

// Replaces the whole output list; if a value is refused, the previous outputs stay in place.
std::expected<void, GraphError> ComputeGraph::set_outputs(std::vector<ValueId> new_outputs) {
  if (auto valid = validate_inputs(values, new_outputs); !valid) return valid;
  outputs = std::move(new_outputs);
  return {};
}

// The pointer refers into `shapes`, which the graph owns, and is null for a value without a
// recorded shape.
const TensorShape* ComputeGraph::value_shape(ValueId value) const {
  auto it = shapes.find(value);
  return it == shapes.end() ? nullptr : &it->second;
}

void write_debug(zur_common::DebugWriter& w, GraphInputKind kind) {
  w.unit(kind == GraphInputKind::Host ? "Host" : "Parameter");
}

void write_debug(zur_common::DebugWriter& w, const GraphInput& input) {
  w.record("GraphInput")
      .field("name", input.name)
      .field("kind", input.kind)
      .field("value", input.value)
      .field("shape", input.shape)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const ValueSequence& sequence) {
  w.record("ValueSequence").field("id", sequence.id).field("name", sequence.name).field("values", sequence.values).finish();
}

// The counters are printed too, so a graph whose `repeat` failed after drawing ids prints
// differently from one that never tried.
void write_debug(zur_common::DebugWriter& w, const ComputeGraph& graph) {
  w.record("ComputeGraph")
      .field("inputs", graph.inputs)
      .field("sequences", graph.sequences)
      .field("operations", graph.operations)
      .field("outputs", graph.outputs)
      .field("values", graph.values)
      .field("shapes", graph.shapes)
      .field("next_operation", graph.next_operation)
      .field("next_value", graph.next_value)
      .field("next_sequence", graph.next_sequence)
      .finish();
}

}  // namespace zur_codegen::graph
