// The result shape of every operation kind, or the fixed text saying why the
// inputs do not fit; the builders prefix that text with
// "operation has invalid shapes: ". Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"

namespace zur_codegen::graph {

// Looks every input up in `shapes` (the graph's, or a repeat body's); an input
// position the kind reads that is missing, or has no shape, is "wrong input arity".
std::expected<TensorShape, std::string> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                    const std::map<ValueId, TensorShape>& shapes);

// Broadcasts two dimension lists aligned at the innermost axis.
std::expected<std::vector<std::uint32_t>, std::string> broadcast(std::span<const std::uint32_t> left,
                                                                 std::span<const std::uint32_t> right);

}  // namespace zur_codegen::graph
