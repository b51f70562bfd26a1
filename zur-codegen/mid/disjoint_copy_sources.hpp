// Disjoint copy sources: within each run of independent copies, the partial
// sums that the run's viewing copies read (each read once, not an output,
// stored in the transposed-left matrix order) are placed on consecutive tile
// ranges, so the run does not funnel through the same tiles.
#pragma once

#include <optional>

#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::mid {

// The program with new source rotations, estimates unchanged; none when no
// rotation changed. With `stop_at_source_change` (diagnostic checkpoints) a
// copy run also ends where the source graph operation changes.
std::optional<MidProgram> with_disjoint_copy_sources(const MidProgram& program, bool stop_at_source_change);

}  // namespace zur_codegen::mid
