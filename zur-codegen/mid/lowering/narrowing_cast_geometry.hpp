// Whether the device's F16-to-FP8 cast kernel can narrow a tensor held in
// one layout into another, tile by tile. The kernel reads one F16 shard and
// writes the FP8 shard of the same tile; it accepts only the shard shapes
// the tile kernel family rules allow, so the planner asks this before it
// places such a cast rather than leaving the refusal to kernel planning.
#pragma once

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"

namespace zur_codegen::mid::lowering {

// True when every tile's shard of `from` can be cast into its shard of `to`:
// both layouts resolve over `shape` to cut (not linear) tilings of one tile
// count; the orders are equal, or row-major into AMP left; every dimension
// but the last has equal physical lengths, and along the last:
// - row-major into AMP left: the source a multiple of 4 elements, at most
//   the target, the target a multiple of 32;
// - AMP left into AMP left: the source 16 modulo 32, the target 16 wider;
// - any other target order: equal lengths.
bool narrowing_cast_fits(const graph::TensorShape& shape, const layout::Layout& from, const layout::Layout& to);

}  // namespace zur_codegen::mid::lowering
