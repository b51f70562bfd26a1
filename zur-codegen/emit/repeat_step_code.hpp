// The code of a counted repeat: a stack frame holding the remaining
// iterations, the current value of every repeat pointer and, when the body
// is sampled, a first-iteration flag; the body; the pointer advances and
// the countdown that loops back until the count is exhausted.
#pragma once

#include <expected>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/emission.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::emit {

// Repeats do not nest; the step is always at the top level.
std::expected<void, CodegenError> emit_repeat_step(Emission& emission, const tile::RepeatStep& step);

}  // namespace zur_codegen::emit
