// A tensor as one tile holds it: the tensor's format with the shape of its
// largest tile share, on which the kernel and packing formulas are evaluated.
#pragma once

#include <optional>

#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace zur_codegen::estimate::mid {

// Per resolved axis, its largest shard length; for a linear tiling the single
// dimension of the largest tile's element count. None when the layout does not
// resolve or a linear tile holds more than 2^32 - 1 elements.
std::optional<zur_codegen::mid::layout::TensorType> local_tensor(const zur_codegen::mid::layout::TensorType& tensor);

}  // namespace zur_codegen::estimate::mid
