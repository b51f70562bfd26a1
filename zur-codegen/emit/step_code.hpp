// The code of a list of tile steps, each framed by its cycle samples:
// compute steps as calls (runs of single-halfword copies as one table-form
// copy call), exchange steps, repeats and checkpoints.
#pragma once

#include <expected>
#include <span>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/emission.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::emit {

std::expected<void, CodegenError> emit_steps(Emission& emission, std::span<const tile::TileStep> steps,
                                             const StepContext& context);

}  // namespace zur_codegen::emit
