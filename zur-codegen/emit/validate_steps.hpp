// The structural rules a tile program must meet before any word of it is
// emitted: well-formed exchange rows whose participation matches their
// words, patches only inside repeats and shaped for their repeat, repeat
// pointers only where a repeat provides them, compute steps that fit the
// argument registers, no nested repeats and binary breakpoints.
#pragma once

#include <expected>
#include <span>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::emit {

// Checks a program's top-level steps (and every repeat body within them);
// the first rule broken is returned as `Invalid` with its text.
std::expected<void, CodegenError> validate_steps(std::span<const tile::TileStep> steps);

}  // namespace zur_codegen::emit
