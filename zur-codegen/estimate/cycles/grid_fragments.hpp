// How many exchange fragments moving a tensor between two tile grids needs at
// its busiest endpoint: a grid is, per tensor axis, the element ranges its
// partitions cover, and each overlap of a source and a destination range is
// cut into fragments of at most EXCHANGE_FRAGMENT_BYTES.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace zur_codegen::estimate::cycles {

// Per axis, the ranges [start, end) of its partitions in ascending order.
using FragmentGrid = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

// The fragments of the busiest endpoint when both grids describe the same
// tensor, axis for axis.
std::uint64_t endpoint_fragments(const FragmentGrid& source, const FragmentGrid& destination,
                                 std::uint64_t element_size);

// None unless both types have the same shape, precision and element order,
// both layouts resolve per axis (not linearly), and the grids are equal or of
// an element order whose grids can be compared (row-major, AMP left and output).
std::optional<std::uint64_t> grid_fragments(const zur_codegen::mid::layout::TensorType& from, const zur_codegen::mid::layout::TensorType& to);

}  // namespace zur_codegen::estimate::cycles
