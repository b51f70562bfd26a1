// Places listed values of a program on consecutive tile ranges: the first
// keeps its rotation, and each further one starts where the tile range of
// the one before it ends (modulo the program's tile count). Every value that
// shares a listed value's storage group moves with it.
#pragma once

#include <span>

#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::mid {

// Rewrites the `tile_offset`s of `program`; the start is the first listed
// value's rotation in `before` (the program as it was before the rewrite).
// Returns whether any rotation changed.
bool rotate_consecutively(MidProgram& program, const MidProgram& before, std::span<const MidValueId> listed);

}  // namespace zur_codegen::mid
