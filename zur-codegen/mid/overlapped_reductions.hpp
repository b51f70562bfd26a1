// Up to `reductions` independent partial-sum reductions moved next to each
// other on disjoint tile ranges, so they can be issued as one batch. Not yet
// rewriting: it returns nothing, so callers keep their program unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::mid {

std::optional<MidProgram> with_overlapped_reductions(const MidProgram& program, std::uint64_t reductions);

}  // namespace zur_codegen::mid
