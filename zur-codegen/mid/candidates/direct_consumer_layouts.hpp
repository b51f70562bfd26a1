// The layouts in which attention consumers read a value straight from its
// producer: the query, key and value layouts of the attention plans, so that
// the producer can write its result where the attention reads it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"

namespace zur_codegen::mid::candidates {

// For every flash attention among `operations` reading `value` (of `shape`,
// whose first dimension is the head count B and second the rows) in query,
// key or value position, the layout of that position over `tile_count`
// tiles; without repeats, in operation and position order. Empty unless the
// shape has two dimensions or more and 1 <= B <= 65535.
std::vector<layout::Layout> direct_consumer_layouts(std::span<const graph::Operation> operations, graph::ValueId value,
                                                    const graph::TensorShape& shape, std::uint16_t tile_count);

}  // namespace zur_codegen::mid::candidates
