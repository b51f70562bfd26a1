// Expands a counted repeat: checks its structure, proves every carried value
// can be updated in place, expands the body once as a nested region, and
// binds per tile the outer shards to the body's argument shards. A carried
// value's initial shard, argument, yield and final result share one storage;
// the per-iteration blocks of an iterated input get one common stride.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/mid/mid_operation.hpp"

namespace zur_codegen::low::expand::repeat {

// Appends one `Repeat` to `operations`. InvalidRepeat for a malformed
// structure (before anything is built); RepeatRequiresInPlace with the
// carried position; the body's failures; UnknownValue from the shard
// lookups; InvalidIteratedBlocks with the iterated position when the blocks
// on a tile differ in stride; IdOverflow from a stride. On failure the list
// is unchanged, but shards already rebound stay so in the builder.
std::expected<void, ExpansionError> build_repeat(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                 std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::repeat
