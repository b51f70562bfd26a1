// Plans one copy primitive (its result filled from its input through a
// per-axis offset and, optionally, a reshaping view) into a materialisation
// batch: builds the view pairs that bring every destination element from the
// source shard owning it, picks the byte order to walk them in, and hands
// them to `prepare_mapped_views`. Sources whose elements a reshaping view
// cannot address as they are stored are unpacked to row-major first.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/expand/conversion/materialization_batch.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/primitive.hpp"

namespace zur_codegen::low::expand::materialize {

// Without a view the pairs are walked in storage order when the first
// source and destination shards share an element order and the offsets are
// all 0 (any offsets in row-major order), else element by element; walked
// element by element, a block-major, transposed-left or output-order source
// that would send runs of partial words to another tile (and that no panel
// mapping fits) is unpacked to row-major first when the unpack accepts it,
// since the exchange moves whole words only. With a
// view, whole panels are used where they fit; otherwise a row-major or
// matrix-unit source is walked element by element, and a block-major,
// transposed-left or output-order source is unpacked first.
// ResultArity unless one input and one result; UnknownValue for either
// without shards; InvalidOperatorPlan when the unpack declines; the errors
// of the mappings, the unpack and `prepare_mapped_views`. Aliases, fills,
// staging shards and kernels made before an error stay.
std::expected<void, ExpansionError> prepare_copy_tensor(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                        const mid::primitive::CoordinateMapping& mapping,
                                                        bool reuse_local, conversion::MaterializationBatch& batch,
                                                        std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::materialize
