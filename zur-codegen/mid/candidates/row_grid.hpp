// The row-major grid the view, slice and in-place plans fall back to: the
// rows (next-to-last dimension, or the only one) dealt out one per tile over
// as many tiles as there are rows, up to the configured tile count.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/operator/storage_requirements.hpp"

namespace zur_codegen::mid::candidates {

// One axis tiling on dimension `from_end` from the end; none for a shape of rank 0.
std::optional<layout::Layout> row_grid(const graph::TensorShape& shape, std::uint16_t tile_count,
                                       std::uint16_t from_end);

// The operand requirement of the view, slice and in-place plans: alignment 8,
// no tail bytes, direct staging, complete materialisation.
op::OperandRequirement plain_requirement(layout::TensorFormat format);

}  // namespace zur_codegen::mid::candidates
