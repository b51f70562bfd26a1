// Plans the data movement of a list of view pairs (a source view and the
// destination view receiving the same elements), destination shard by
// destination shard: zeroes the destination bytes no pair writes, decides
// between copying straight into the destination and going through a
// row-major staging shard, and sorts every pair into an on-tile copy, a
// deferred on-tile copy or a transfer of the batch's exchange phase. Nothing
// joins the region's order of work except the clears; the rest waits in the
// batch for `append_materialization`.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/conversion/materialization_batch.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/mapping/view_pair.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"

namespace zur_codegen::low::expand::conversion {

// Pairs are grouped by destination shard, in ascending shard id. A semantic
// `source_order` lets each group be walked in panels (or cut at panel
// boundaries and walked in storage order) when its formats allow; otherwise
// the group keeps the given orders. Copies are planned in the source order
// and transfers collected under the exchange order. Once the two differ, or
// the group is staged, on-tile pairs are copied at once (into the staging
// shard before the phase, else after it); otherwise on-tile pairs reading
// standard memory are deferred. Errors of the micro-panel planner, the
// conversion plan, the clears, the shard table (IdOverflow), the staging
// shard's unwritten bytes (Storage), the span copies and `kernel_run`;
// work added before an error stays in the builder and the batch.
std::expected<void, ExpansionError> prepare_mapped_views(TileGraphBuilder& builder,
                                                         std::vector<mapping::ViewPair> pairs,
                                                         copy::CopyOrder source_order, copy::CopyOrder exchange_order,
                                                         const graph::WorkProvenance& provenance,
                                                         MaterializationBatch& batch,
                                                         std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::conversion
