// The layer-norm branch of operator implementation, with the normalised axis
// split into `parts` on different tiles: per-tile partial moments, a copy
// that hands every tile of a row the moments of all its parts, and the apply
// kernel over the input, the two parameter tensors and the gathered moments.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/mid/implementation/builder.hpp"

namespace zur_codegen::mid::implementation {

// Inputs 0 (the normalised tensor), 1 and 2 (scale and bias). None unless
// `parts` >= 2 and the output's last dimension is a multiple of 4 x `parts`.
std::optional<MidValueId> layer_norm(Builder& builder, std::uint16_t parts, const layout::TensorType& output);

}  // namespace zur_codegen::mid::implementation
