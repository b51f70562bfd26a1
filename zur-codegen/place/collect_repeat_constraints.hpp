// The storage ties of the repeat runs of one work list: every carried value's
// four shards, every invariant input and its argument, and every iterated
// input's first block and its argument share one storage; every iterated
// input becomes an IteratedGroup of the list's tile. Nested runs are walked
// through their bodies.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/disjoint_sets.hpp"
#include "zur-codegen/place/iterated_group.hpp"
#include "zur-codegen/place/placement_error.hpp"

namespace zur_codegen::place {

// InvalidAlias for a bound shard outside the graph (the first operand of a
// union checked first), IncompatibleAlias for a tie across tiles,
// IteratedStride for an iterated input without blocks; the first ends the walk.
std::expected<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                               const low::TileWorkList& list, DisjointSets& sets,
                                                               std::vector<IteratedGroup>& iterated);

}  // namespace zur_codegen::place
