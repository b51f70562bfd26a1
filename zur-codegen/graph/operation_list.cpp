/*
 * Appends operations to a list and keeps the available values, their shapes and the id counters in
 * step with it. All state comes in by reference. Control runs from split_heads to inferred_result,
 * which infers the one result shape, and on to append_operation, which draws ids and records the
 * results. Inputs are checked before any change, so a returned error leaves the state untouched.
 */
#include "zur-codegen/graph/operation_list.hpp"

#include <limits>
#include <utility>

#include "zur-codegen/graph/shape_inference.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::graph {

// Draws n consecutive ids and advances the counter: from 5, n = 3 gives 5, 6 and 7 and leaves 8.
// The bound is a subtraction so that the check itself cannot overflow.
std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t n) {
  // A graph holds fewer than 2^32 ids of each kind; running out is a bug of the caller.
  ZUR_ASSERT(n <= std::numeric_limits<std::uint32_t>::max() - next_value, "value ids exhausted");
  std::vector<ValueId> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(ValueId{next_value++});
  return ids;
}

std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& values, std::span<const ValueId> inputs) {
  for (ValueId id : inputs) {
    if (!values.contains(id)) return std::unexpected(GraphError{GraphError::UnknownValue{id}});
  }
  return {};
}

std::expected<std::vector<ValueId>, GraphError> append_operation(
    std::vector<Operation>& operations, std::set<ValueId>& values, std::map<ValueId, TensorShape>& shapes,
    std::uint32_t& next_operation, std::uint32_t& next_value, OperationKind kind, std::vector<ValueId> inputs,
    std::vector<TensorShape> result_shapes) {
  // Must come before the counter and the inserts below. It also lets an operation read only values
  // that already exist, which keeps the list in topological order.
  if (auto valid = validate_inputs(values, inputs); !valid) return std::unexpected(valid.error());
  ZUR_ASSERT(next_operation < std::numeric_limits<std::uint32_t>::max(), "operation ids exhausted");
  const OperationId id{next_operation++};
  std::vector<ValueId> results = allocate_values(next_value, result_shapes.size());
  // Result i takes shape i. Set and map must gain the same ids, since validation reads one and
  // shape inference the other.
  for (std::size_t i = 0; i < results.size(); ++i) {
    values.insert(results[i]);
    shapes.insert_or_assign(results[i], std::move(result_shapes[i]));
  }
  operations.push_back(Operation{id, std::move(inputs), results, std::move(kind)});
  return results;
}

namespace detail {

std::expected<ValueId, GraphError> inferred_result(std::vector<Operation>& operations, std::set<ValueId>& values,
                                                   std::map<ValueId, TensorShape>& shapes,
                                                   std::uint32_t& next_operation, std::uint32_t& next_value,
                                                   OperationKind kind, std::vector<ValueId> inputs) {
  // Checked before inference, so that an unknown id is reported as UnknownValue and not as a shape
  // fault.
  if (auto valid = validate_inputs(values, inputs); !valid) return std::unexpected(valid.error());
  auto shape = infer_shape(kind, inputs, shapes);
  if (!shape) return std::unexpected(GraphError{GraphError::InvalidShape{std::move(shape.error())}});
  std::vector<TensorShape> result_shapes;
  result_shapes.push_back(std::move(*shape));
  auto results = append_operation(operations, values, shapes, next_operation, next_value, std::move(kind),
                                  std::move(inputs), std::move(result_shapes));
  if (!results) return std::unexpected(results.error());
  return results->front();
}

// With 4 heads, [2, 16, 64] becomes [8, 16, 16]: axis 2 is divided by the factor and axis 0
// multiplied by it.
std::expected<ValueId, GraphError> split_heads(std::vector<Operation>& operations, std::set<ValueId>& values,
                                               std::map<ValueId, TensorShape>& shapes, std::uint32_t& next_operation,
                                               std::uint32_t& next_value, ValueId x, std::uint32_t heads) {
  // An x with no recorded shape skips the rank test and is left to the input check in
  // inferred_result.
  if (auto it = shapes.find(x); it != shapes.end() && it->second.rank() != 3) {
    return std::unexpected(GraphError{GraphError::InvalidShape{"split_heads requires [batch, rows, channels] input"}});
  }
  const view::AxisFactorView view{.split_axis = 2, .merge_axis = 0, .factor = heads, .reversed = false};
  return inferred_result(operations, values, shapes, next_operation, next_value, OperationKind{view}, {x});
}

}  // namespace detail

}  // namespace zur_codegen::graph
