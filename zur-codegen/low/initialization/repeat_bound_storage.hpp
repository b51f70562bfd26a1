// The storage every repeat run binds: the carried, invariant and iterated
// shards of every tile's instance of every repeat. The initialisation passes
// treat it as used, since the loop reads and writes it outside the kernels
// they inspect.
#pragma once

#include <set>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::low::initialization {

// The storage roots of the initial, argument, yield and result shards of
// carried values, the input and argument shards of invariants, and the
// argument and every block of iterated inputs.
std::set<graph::BlockValueId> repeat_bound_storage(const LowProgram& program);

}  // namespace zur_codegen::low::initialization
