// Overlapped reductions: up to n independent partial-sum reductions, whose
// results only copies read, are moved next to each other with their results
// on consecutive tile ranges, so tile expansion can issue them as one batch.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::mid {

// The regrouped program, estimates unchanged; none when no batch of at least
// two sums formed.
std::optional<MidProgram> with_overlapped_reductions(const MidProgram& program, std::uint64_t reductions);

}  // namespace zur_codegen::mid
