// Whether tile expansion refuses a format conversion because it would copy
// several stacked matrices between two panel layouts at once. A copy between
// panel layouts of one 8- or 16-bit precision and one panel orientation is cut
// at the panels of both sides one matrix per view, and a shard whose axes
// above the rows hold more than one element gives views of several matrices.
// The planner asks this of the conversions it prices from a layout other than
// the canonical one, so that it never selects one expansion refuses.
#pragma once

#include <span>

#include "zur-codegen/mid/lowering/lowering_state.hpp"
#include "zur-codegen/mid/mid_operation.hpp"

namespace zur_codegen::mid::lowering {

// True when some conversion of `conversions` copies (does not run a kernel)
// between two formats of the same precision other than F32 whose orders have
// the same panel orientation, and its source or target layout, resolved over
// the converted value's shape, has a shard holding more than one element on
// an axis above the rows. Values are read from `state`.
bool copies_stacked_panels(std::span<const MidOperation> conversions, const LoweringState& state);

}  // namespace zur_codegen::mid::lowering
