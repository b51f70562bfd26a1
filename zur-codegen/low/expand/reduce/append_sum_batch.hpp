// Emits a filled `SumBatch` into a region: per stage its exchange phase, the
// seeding copies after the first phase, then the stage's summing runs; the
// result copies after the last stage.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/reduce/sum_batch.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::low::expand::reduce {

// The phases carry (operation, value, OperatorInputs) and walk their
// transfers in `Physical` order. Without stages only the result copies are
// appended. The first failure (a phase, a copy id beyond 32 bits, a kernel
// append) is returned at once; what was appended before it stays.
std::expected<void, ExpansionError> append_sum_batch(TileGraphBuilder& builder, SumBatch batch,
                                                     std::optional<zur_codegen::graph::OperationId> operation,
                                                     std::optional<mid::MidValueId> value,
                                                     std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::reduce
