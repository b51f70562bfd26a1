// The lifetime of every shard on its tile: program inputs from step 0
// (parameters to the end), everything a tile's work uses at that work's
// steps, program outputs to the end. Shards nothing uses are live only at
// step 0, except unmaterialised ones, which stay untouched.
#pragma once

#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/lifetime.hpp"

namespace zur_codegen::place {

// One lifetime per shard of the program's graph, by shard index.
std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program);

}  // namespace zur_codegen::place
