// Plans one `Sum` primitive (partial sums of a parallel-reduction GEMM,
// spread over tiles along a partials axis) into a `SumBatch`: the partials of
// each output region are gathered on the tile owning that part of the result,
// summed in stages by the `ReductionSum` kernel into a ping-pong pair of
// accumulators, and the last accumulator is copied into the result shard.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/reduce/sum_batch.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/operator/reduction_staging.hpp"

namespace zur_codegen::low::expand::reduce {

// Adds shards to the builder (each partial seen without the summed axis, and
// per chain two accumulators and a staging buffer on the owning tile) and
// grows the batch; appends no operations. `staging` sets how many partials
// one stage gathers: all but one (`Complete`), one (`Streamed`) or at most k
// (`Batched`). ResultArity unless one input and one result; UnknownValue for
// either without shards; InvalidOperatorPlan for partials or result shards
// that do not fit the reduction (F16 only, one element along `axis`, equal
// element orders, pieces of a nonzero multiple of 8 elements covering each
// region exactly); IdOverflow for counts beyond their widths. On failure the
// batch is partly filled and the shards stay; the caller abandons both.
std::expected<void, ExpansionError> prepare_sum(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                std::uint16_t axis, const mid::op::ReductionStaging& staging,
                                                SumBatch& batch);

}  // namespace zur_codegen::low::expand::reduce
