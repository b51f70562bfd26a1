// The steps both graph builders (the top level and repeat bodies) share:
// drawing fresh value ids, checking that inputs exist, and appending one
// operation with known result shapes. A failure changes nothing; ids drawn are
// never handed out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "zur-codegen/graph/graph_error.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"

namespace zur_codegen::graph {

// n consecutive fresh ids c, c+1, ..., c+n-1; the counter becomes c+n.
std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t n);

// Fails with UnknownValue of the first id (in list order) that is not in `values`.
std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& values, std::span<const ValueId> inputs);

// Appends one operation whose result shapes the caller already knows (a body
// copying operations of a template graph, for example). The operation's id is
// drawn before its results' ids; result i gets result_shapes[i].
std::expected<std::vector<ValueId>, GraphError> append_operation(
    std::vector<Operation>& operations, std::set<ValueId>& values, std::map<ValueId, TensorShape>& shapes,
    std::uint32_t& next_operation, std::uint32_t& next_value, OperationKind kind, std::vector<ValueId> inputs,
    std::vector<TensorShape> result_shapes);

namespace detail {

// The common path of every single-result builder operation: inputs must exist,
// the result shape is inferred, then the operation is appended. Nothing is
// drawn before the append, so a failure changes nothing.
std::expected<ValueId, GraphError> inferred_result(std::vector<Operation>& operations, std::set<ValueId>& values,
                                                   std::map<ValueId, TensorShape>& shapes,
                                                   std::uint32_t& next_operation, std::uint32_t& next_value,
                                                   OperationKind kind, std::vector<ValueId> inputs);

// Splits the channels of a [batch, rows, channels] value into `heads` heads
// along the batch axis: [batch × heads, rows, channels / heads].
std::expected<ValueId, GraphError> split_heads(std::vector<Operation>& operations, std::set<ValueId>& values,
                                               std::map<ValueId, TensorShape>& shapes, std::uint32_t& next_operation,
                                               std::uint32_t& next_value, ValueId x, std::uint32_t heads);

}  // namespace detail

}  // namespace zur_codegen::graph
