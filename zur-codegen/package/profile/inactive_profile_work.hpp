// What a tile without work of its own is profiled over: the exchange phases,
// repeats and checkpoints of logical tile 0's list, which every tile of the
// package joins, in order. Each is one idle wait of the inactive tile.
#pragma once

#include <vector>

#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::package::profile {

// Empty for a program without tiles.
std::vector<low::TileWorkRef> inactive_profile_work(const low::LowProgram& program);

}  // namespace zur_codegen::package::profile
