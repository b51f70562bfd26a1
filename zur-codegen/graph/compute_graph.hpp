// The front-end program the workloads build and hand to the compiler: a flat,
// topologically ordered list of typed operations over values of known shapes,
// with named inputs, named value sequences, counted repeat regions and a list
// of outputs. Every builder step checks its inputs and infers its result shape
// at once; a failure returns a GraphError and leaves the lists, set and map as
// they were. The fields are read directly once the graph is built.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zur-codegen/graph/axis_slice.hpp"
#include "zur-codegen/graph/graph_error.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/region_builder.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::graph {

// The builder only records the kind.
enum class GraphInputKind : std::uint8_t { Host, Parameter };

struct GraphInput {
  std::string name;  // never empty
  GraphInputKind kind = GraphInputKind::Host;
  ValueId value;
  TensorShape shape;
};

struct ValueSequence {
  ValueSequenceId id;
  std::string name;  // never empty
  // Every entry has the shape of the first.
  std::vector<ValueId> values;
};

// A repeat body: receives the body's builder and arguments, returns the yields.
using RepeatBody = std::function<std::expected<std::vector<ValueId>, GraphError>(RegionBuilder&, const RepeatArguments&)>;

struct ComputeGraph {
  std::vector<GraphInput> inputs;
  // Position = id.
  std::vector<ValueSequence> sequences;
  // Top-level operations in creation order, which is a topological order.
  std::vector<Operation> operations;
  std::vector<ValueId> outputs;
  // Graph inputs and results of top-level operations; repeat bodies keep their own.
  std::set<ValueId> values;
  // Exactly the members of `values`.
  std::map<ValueId, TensorShape> shapes;
  std::uint32_t next_operation = 0;
  std::uint32_t next_value = 0;
  std::uint32_t next_sequence = 0;

  std::expected<ValueId, GraphError> input(std::string name, GraphInputKind kind, TensorShape shape);
  std::expected<ValueId, GraphError> host_input(std::string name, TensorShape shape);
  std::expected<ValueId, GraphError> parameter(std::string name, TensorShape shape);
  std::expected<ValueSequenceId, GraphError> value_sequence(std::string name, std::vector<ValueId> entries);

  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> add(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> gelu(ValueId x);
  std::expected<ValueId, GraphError> layer_norm(ValueId x, ValueId scale, ValueId bias);
  std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value);
  std::expected<ValueId, GraphError> view(ValueId x, view::AxisFactorView view);
  std::expected<ValueId, GraphError> slice(ValueId x, AxisSlice slice);
  // [batch, rows, channels] -> [batch × heads, rows, channels / heads].
  std::expected<ValueId, GraphError> split_heads(ValueId x, std::uint32_t heads);
  std::expected<ValueId, GraphError> inferred_result(OperationKind kind, std::vector<ValueId> inputs);

  // Runs `body` once to build the region that repeats `count` times; returns
  // one result per carried value. Ids drawn before a failure stay drawn.
  std::expected<std::vector<ValueId>, GraphError> repeat(std::uint32_t count, const std::vector<ValueId>& carried,
                                                         const std::vector<ValueId>& invariant,
                                                         const std::vector<ValueSequenceId>& iterated,
                                                         const RepeatBody& body);

  std::expected<void, GraphError> set_outputs(std::vector<ValueId> new_outputs);

  // The shape of a top-level value; null when it has none.
  const TensorShape* value_shape(ValueId value) const;
};

void write_debug(zur_common::DebugWriter& w, GraphInputKind kind);
void write_debug(zur_common::DebugWriter& w, const GraphInput& input);
void write_debug(zur_common::DebugWriter& w, const ValueSequence& sequence);
// All nine fields in declaration order.
void write_debug(zur_common::DebugWriter& w, const ComputeGraph& graph);

}  // namespace zur_codegen::graph
