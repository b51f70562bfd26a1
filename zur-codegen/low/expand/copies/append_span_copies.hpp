// Appends the on-tile copies that move one shard view's bytes onto another's:
// the cached, shard-free copy list of the two views' geometry, instantiated
// with the two views' shards and the tile that runs them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"

namespace zur_codegen::low::expand::copies {

// A copy and the tile that runs it.
using TileCopy = std::pair<std::uint16_t, copy::CopyOperation<graph::BlockValueId>>;

// The cache's error, unchanged; `out` is left untouched on failure.
std::expected<void, ExpansionError> append_span_copies(cache::ExpansionCache& cache,
                                                       std::span<const graph::BlockValue> values,
                                                       const graph::ShardView& source,
                                                       const graph::ShardView& destination, std::uint16_t tile,
                                                       std::vector<TileCopy>& out, copy::CopyOrder order);

}  // namespace zur_codegen::low::expand::copies
