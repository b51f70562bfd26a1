// Expands one format conversion: a local kernel per result shard (a cast
// between precisions or a rearrange between layouts), or a copy of every
// result shard's elements from the input shards that own them, in storage
// order for a direct retile and in element order when staged through the
// logical form (unpacking block-major or matrix-unit sources first when the
// result is row-major).
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/operator/conversion_plan.hpp"

namespace zur_codegen::low::expand {

// InvalidConversionPlan unless one input, then ResultArity unless one
// result; UnknownValue for an input or result without shards, or an input
// without a shard on a result shard's tile (local kernels); the errors of
// the runs, the unpacking, the planning and the emission of the copies.
std::expected<void, ExpansionError> build_conversion(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                     const mid::op::ConversionPlan& plan,
                                                     std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand
