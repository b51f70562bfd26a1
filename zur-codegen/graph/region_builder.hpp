// The builder of one repeat body. It draws ids from the graph's counters, so
// every id is unique in the whole graph, and it sees only its own arguments and
// the results of its own operations: an outer value reaches a body only as a
// carried or invariant value. Its fields are open so a body can append
// operations whose result shapes it already knows.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <vector>

#include "zur-codegen/graph/attention_options.hpp"
#include "zur-codegen/graph/axis_slice.hpp"
#include "zur-codegen/graph/gemm_options.hpp"
#include "zur-codegen/graph/graph_error.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"

namespace zur_codegen::graph {

// What a body function receives besides the builder: the region's arguments
// split into the carried ones, the invariant ones and one per iterated sequence.
struct RepeatArguments {
  std::vector<ValueId> carried;
  std::vector<ValueId> invariant;
  std::vector<ValueId> iterated;
};

struct RegionBuilder {
  std::vector<ValueId> arguments;
  std::vector<Operation> operations;
  std::uint32_t& next_operation;
  std::uint32_t& next_value;
  // The ids usable in the body.
  std::set<ValueId> values;
  std::map<ValueId, TensorShape> value_shapes;

  // Argument i gets shape i; entries of the longer list without a partner are ignored.
  RegionBuilder(std::vector<ValueId> arguments, const std::vector<TensorShape>& shapes,
                std::uint32_t& next_operation, std::uint32_t& next_value);

  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> gelu(ValueId x);
  std::expected<ValueId, GraphError> view(ValueId x, view::AxisFactorView view);
  std::expected<ValueId, GraphError> slice(ValueId x, AxisSlice slice);
  std::expected<ValueId, GraphError> split_heads(ValueId x, std::uint32_t heads);
  std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value);
  std::expected<ValueId, GraphError> inferred_result(OperationKind kind, std::vector<ValueId> inputs);

  // `graph::append_operation` applied to this body's lists and counters.
  std::expected<std::vector<ValueId>, GraphError> append_operation(OperationKind kind, std::vector<ValueId> inputs,
                                                                   std::vector<TensorShape> result_shapes);

  // The finished body; every yield must be a value of the body.
  std::expected<Region, GraphError> finish(std::vector<ValueId> yields) &&;
};

}  // namespace zur_codegen::graph
