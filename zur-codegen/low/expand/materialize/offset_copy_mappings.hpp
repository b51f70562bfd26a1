// The view pairs of a copy primitive without a reshaping view: every
// destination shard reads the box of its extents moved by the copy's offsets
// from the source shards that own it. A destination identical to a source
// shard on its tile may borrow that shard's bytes instead of being copied,
// and a destination no source reaches is cleared.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/mapping/view_pair.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/mid/mid_operation.hpp"

namespace zur_codegen::low::expand::materialize {

// Pairs destination by destination, in the given order. With `reuse_local`
// and zero offsets, a destination covered exactly by one source shard on its
// tile with its precision and element order becomes an `Unmaterialized`
// view alias of that shard (or of the shard's own alias target) and gets no
// pair, unless its value must keep storage of its own (the builder's
// `own_storage`). A destination outside every source is zero-filled whole.
// IdOverflow for a window beyond 32 bits, Storage for a zero-filled shard of
// 2^32 bytes or more, and the errors of the fills; aliases and fills made
// before an error stay.
std::expected<std::vector<mapping::ViewPair>, ExpansionError> offset_copy_mappings(
    TileGraphBuilder& builder, const mid::MidOperation& operation, std::span<const graph::BlockValueId> sources,
    std::span<const graph::BlockValueId> destinations, std::span<const std::uint32_t> offsets, bool reuse_local,
    std::vector<graph::BlockOperation>& operations);

}  // namespace zur_codegen::low::expand::materialize
