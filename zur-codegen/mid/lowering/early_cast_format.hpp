// The format in which an F16 value is narrowed to FP8 ahead of its consumer
// when the recipe asks for an early cast: the FP8 producer layout of the
// value for the target, provided it is stored in the target's order or in
// an order of the same panel orientation (so only a cheap re-layout is left).
#pragma once

#include <optional>

#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace zur_codegen::mid::lowering {

// None unless `tensor` is F16 and `target` F8F143, and when the producer
// layout is missing or oriented against the target; otherwise that layout in
// F8F143 with the target's scale exponent.
std::optional<layout::TensorFormat> early_cast_format(const layout::TensorType& tensor,
                                                      const layout::TensorFormat& target);

}  // namespace zur_codegen::mid::lowering
