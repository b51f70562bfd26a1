// Whether a run of on-tile copies and a list of exchange transfers may swap
// places: no byte a copy writes is read or written by a transfer, and no byte
// a copy reads is written by one, on the same root shard (aliases followed to
// the shard owning the storage). Strided copies are judged row by row, so
// rows that fall between a view's spans do not conflict with it.
#pragma once

#include <expected>
#include <span>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"

namespace zur_codegen::low::expand::exchange_grouping {

// `copies` holds only `Copy` entries of the builder's copy table. Storage
// errors of the views' traversals (WrongShard for a view whose shard entry
// carries another id).
std::expected<bool, ExpansionError> copies_commute(const TileGraphBuilder& builder,
                                                   std::span<const graph::BlockOperation> copies,
                                                   std::span<const graph::LogicalExchange> exchanges);

}  // namespace zur_codegen::low::expand::exchange_grouping
