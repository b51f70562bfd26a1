// How many times the busiest tile runs each exchange phase, counting every
// iteration of the repeats a phase sits in. Both exchange heuristics weigh a
// phase's cost by it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/low/tile_work.hpp"

namespace zur_codegen::package::placement {

// Adds `multiplicity` to the count of every exchange phase `work` takes part
// in, and walks each repeat run's body with the multiplicity times its
// iteration count; every sum and product saturates. `counts` is indexed by
// phase id and covers every phase of the program's graph.
void count_exchanges(const low::LowProgram& program, std::span<const low::TileWork> work, std::uint64_t multiplicity,
                     std::vector<std::uint64_t>& counts);

// One count per exchange phase of the graph: the largest over the tiles of
// the tile's own count. Empty for a graph without exchange phases.
std::vector<std::uint64_t> exchange_multiplicities(const low::LowProgram& program);

}  // namespace zur_codegen::package::placement
