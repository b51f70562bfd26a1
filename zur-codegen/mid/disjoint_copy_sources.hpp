// The sources of each run of independent copies placed on disjoint tile
// ranges (with diagnostic checkpoints a run ends where the source graph
// operation changes). Not yet rewriting: it returns nothing, so callers keep
// their program unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::mid {

std::optional<MidProgram> with_disjoint_copy_sources(const MidProgram& program, bool diagnostic_checkpoints);

}  // namespace zur_codegen::mid
