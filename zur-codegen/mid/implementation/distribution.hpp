// Where a tensor's elements live on the tiles: whether two tensor types place
// the same element ranges on the same tiles, and the tiling a pointwise
// operator's input needs so that each of its elements lies on the tiles of the
// output elements it feeds.
#pragma once

#include <optional>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/tensor_tiling.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace zur_codegen::mid::implementation {

// Equal shapes and tile counts, and resolved layouts that agree shard for
// shard and tile for tile. Precision, element order and memory class are not
// compared. A linear tiling, or one that does not resolve, is never the same
// distribution as anything, itself included.
bool same_distribution(const layout::TensorType& a, const layout::TensorType& b);

// The output's tiling for an input of the output's shape. Otherwise the input
// is aligned with the output's trailing axes: each tiled output axis the input
// has (with an extent other than 1) is kept, pinned to its tile stride in the
// output; an absent or broadcast axis becomes replication over its partitions.
// None for an input of higher rank than the output, or when a stride or the
// replica count leaves 16 bits.
std::optional<layout::TensorTiling> pointwise_input_tiling(const graph::TensorShape& input,
                                                           const layout::TensorType& output);

}  // namespace zur_codegen::mid::implementation
