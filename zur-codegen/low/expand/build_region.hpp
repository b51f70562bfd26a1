// Expands one list of mid-level operations (the program's top level or a
// repeat body) into a region of tile work. Leading runs of independent sums
// or independent copies are expanded together, so one exchange phase carries
// the transfers of the whole run; every other operation is expanded alone.
// With diagnostic checkpoints, a checkpoint follows the last step of each
// graph operation, alternating in parity.
#pragma once

#include <expected>
#include <span>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/mid/mid_operation.hpp"

namespace zur_codegen::low::expand {

// Appends to the builder's tables and returns the region's operations. Logs
// "lowered mid operation to tile work" per step, and "failed to lower mid
// operation to tile work" before returning the failure of a single
// operation or of a batch's emission (not of a batch's preparation).
// InvalidOperatorPlan for an operator operation, and the errors of the
// conversion, compute, copy, sum and repeat expansions; on failure the
// region is dropped but the builder keeps what was appended.
std::expected<graph::BlockRegion, ExpansionError> build_region(TileGraphBuilder& builder,
                                                               std::span<const mid::MidOperation> operations,
                                                               bool checkpoints);

}  // namespace zur_codegen::low::expand
