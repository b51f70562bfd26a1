// Whether an operation's result is too large for any plan: the result spread
// evenly over every tile, at the narrowest element width of the operation's
// inputs (no plan writes a result narrower than that), against the largest
// allocation a tile can make. It names why an operation has no legal plan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/lowering_error.hpp"

namespace zur_codegen::mid::lowering {

// Nothing when the result could fit, or when there are no inputs or no tiles.
std::optional<LoweringError::MemoryShortfall> result_shortfall(const graph::TensorShape& result,
                                                               std::span<const layout::TensorType> inputs,
                                                               std::uint32_t tile_count);

}  // namespace zur_codegen::mid::lowering
