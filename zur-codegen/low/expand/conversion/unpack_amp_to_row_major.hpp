// Unpacks every shard of a value held in a block-major or matrix-unit order
// into a row-major staging shard on the same tile, through one rearrange
// kernel per shard, so that copies can address its elements as plain byte
// spans in logical order. Declines, creating nothing, when any shard is in a
// form the unpack kernels do not handle.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::low::expand::conversion {

// The unpacked shards, one per shard of the value in its shard order; none
// when a shard is not F16 of rank 2 or more in a block-major order, in the
// transposed-left matrix-unit order with rows a multiple of 16, or in the
// matrix-unit output order with columns a multiple of 16 (physical lengths).
// An aliased shard is read through its alias. UnknownValue for a value
// without shards; the errors of `kernel_run` and `append_kernel`, after
// which the shards and runs made so far stay.
std::expected<std::optional<std::vector<graph::BlockValueId>>, ExpansionError> unpack_amp_to_row_major(
    TileGraphBuilder& builder, mid::MidValueId value, const graph::WorkProvenance& provenance,
    std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::conversion
