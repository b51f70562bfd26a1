// Folds on-tile copies that continue each other into one: expansion emits
// copies piece by piece, so a tile often runs several contiguous copies in a
// row whose source and destination ranges join up. Only neighbours with
// nothing in between that could touch the tile's memory are folded.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::low::passes {

// Drops from `operations` (repeat bodies included) every contiguous copy that
// continues the open contiguous copy of its tile between the same two shards
// of distinct storage, growing that copy in `copies` instead; returns how
// many were dropped. A kernel run closes its tile's open copy, an exchange,
// a checkpoint or a repeat closes all of them, and each repeat body starts
// with none open. A copy named by more than one operation is never grown, so
// no other use of it changes. The dropped copies stay in the table.
// `roots` holds the storage root of every shard; an id outside `copies` or
// `roots` is a broken graph invariant.
std::size_t merge_copies(std::vector<graph::BlockOperation>& operations,
                         std::vector<copy::CopyOperation<graph::BlockValueId>>& copies,
                         std::span<const graph::BlockValueId> roots);

}  // namespace zur_codegen::low::passes
