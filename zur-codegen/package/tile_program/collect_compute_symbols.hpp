// The kernels and runtime routines a hand-written tile program calls, which
// the runtime link of a tile-program package must retain.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::package::tile_program {

// Appends, step by step, each compute step's symbol (a repeat's body first)
// and the cycle-sampling routine for every step with a start or end sample.
// Names may repeat; the caller sorts and de-duplicates.
void collect_compute_symbols(std::vector<std::string>& names, std::span<const tile::TileStep> steps);

}  // namespace zur_codegen::package::tile_program
