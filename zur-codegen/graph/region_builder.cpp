/*
 * Collects the operations of one repeat body in the builder's own lists while drawing ids through
 * references to counters that live outside it. The single-result calls wrap their options in an
 * OperationKind and go through inferred_result; split_heads and append_operation hand the same
 * lists and counters to the shared free functions. The ids a call returns serve as inputs of later
 * calls, and finish, which consumes the builder, turns the lists into a Region.
 */
#include "zur-codegen/graph/region_builder.hpp"

#include <algorithm>
#include <utility>

#include "zur-codegen/graph/operation_list.hpp"

namespace zur_codegen::graph {

// The counters are held by reference, so they must outlive the builder, and each id drawn here
// advances them for their other users too.
RegionBuilder::RegionBuilder(std::vector<ValueId> arguments_, const std::vector<TensorShape>& shapes,
                             std::uint32_t& next_operation_, std::uint32_t& next_value_)
    : arguments(std::move(arguments_)), next_operation(next_operation_), next_value(next_value_) {
  values.insert(arguments.begin(), arguments.end());
  // With three arguments and two shapes, the third argument is still a known value but has no
  // shape.
  const std::size_t paired = std::min(arguments.size(), shapes.size());
  for (std::size_t i = 0; i < paired; ++i) value_shapes.insert_or_assign(arguments[i], shapes[i]);
}

std::expected<ValueId, GraphError> RegionBuilder::inferred_result(OperationKind kind, std::vector<ValueId> inputs) {
  return detail::inferred_result(operations, values, value_shapes, next_operation, next_value, std::move(kind),
                                 std::move(inputs));
}

std::expected<ValueId, GraphError> RegionBuilder::gemm(ValueId left, ValueId right) {
  return inferred_result(OperationKind{GemmOptions{}}, {left, right});
}

std::expected<ValueId, GraphError> RegionBuilder::gelu(ValueId x) { return inferred_result(OperationKind{Gelu{}}, {x}); }

std::expected<ValueId, GraphError> RegionBuilder::view(ValueId x, view::AxisFactorView view) {
  return inferred_result(OperationKind{view}, {x});
}

std::expected<ValueId, GraphError> RegionBuilder::slice(ValueId x, AxisSlice slice) {
  return inferred_result(OperationKind{slice}, {x});
}

std::expected<ValueId, GraphError> RegionBuilder::split_heads(ValueId x, std::uint32_t heads) {
  return detail::split_heads(operations, values, value_shapes, next_operation, next_value, x, heads);
}

std::expected<ValueId, GraphError> RegionBuilder::flash_attention(ValueId query, ValueId key, ValueId value) {
  return inferred_result(OperationKind{AttentionOptions{}}, {query, key, value});
}

std::expected<std::vector<ValueId>, GraphError> RegionBuilder::append_operation(
    OperationKind kind, std::vector<ValueId> inputs, std::vector<TensorShape> result_shapes) {
  return graph::append_operation(operations, values, value_shapes, next_operation, next_value, std::move(kind),
                                 std::move(inputs), std::move(result_shapes));
}

std::expected<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> yields) && {
  // The yields are checked before anything is moved out, so a failed finish leaves the builder's
  // lists intact.
  if (auto valid = validate_inputs(values, yields); !valid) return std::unexpected(valid.error());
  return Region{std::move(arguments), std::move(operations), std::move(yields), std::move(value_shapes)};
}

}  // namespace zur_codegen::graph
