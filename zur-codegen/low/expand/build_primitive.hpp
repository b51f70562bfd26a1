// Expands one compute primitive into kernel runs: one run (or the calls of a
// matrix product) per non-empty shard of its first result, on that shard's
// tile, reading the operands' shards on the same tile, with results written
// in place of an operand where the primitive says so.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/primitive.hpp"

namespace zur_codegen::low::expand {

// One kernel operand per operand window, paired with the inputs in order (an
// in-place compute lists its aliased input once more, without a window).
// ResultArity without results; UnknownValue for a result or input without
// the shards needed; InvalidOperatorPlan for an operand without a shard on a
// tile, an output alias without a matching operand shard, or a broadcast
// that does not fit. Runs appended before a failure stay.
std::expected<void, ExpansionError> build_primitive(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                    const mid::primitive::Primitive::Compute& compute,
                                                    std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand
