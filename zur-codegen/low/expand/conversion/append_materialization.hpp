// Emits a filled materialisation batch into the region being built, in the
// order that keeps every destination consistent: the on-tile copies that
// feed staging shards, one exchange phase with all transfers of the batch,
// the on-tile copies that follow it, and last the kernels that rearrange
// staged data into place. A deferred on-tile copy whose source view is sent
// to several other tiles anyway, with the same byte layout, rides along as
// one more destination of that transfer instead of being copied separately.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/expand/conversion/materialization_batch.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"

namespace zur_codegen::low::expand::conversion {

// A deferred copy joins a transfer of its source view in its order when the
// transfer has at least two destinations, none on the copy's tile, one of
// them with the same span-length sequence as the copy's destination, and
// neither side of the copy has a run off 4-byte alignment; otherwise it
// becomes on-tile copies after the phase. A batch without transfers appends
// no phase. Storage for a traversal of a deferred copy, IdOverflow when a
// copy id would not fit 32 bits, and the errors of the span copies, the
// phase and `append_kernel`; operations appended before an error stay.
std::expected<void, ExpansionError> append_materialization(TileGraphBuilder& builder, MaterializationBatch batch,
                                                           const graph::WorkProvenance& provenance,
                                                           std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::conversion
