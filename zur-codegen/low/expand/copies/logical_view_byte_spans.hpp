// The byte spans a shard view's logical elements occupy in its shard, in the
// view's logical element order: what a reader of the view's elements from
// tile memory fetches. The view must name the very shard supplied.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/storage/byte_span.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_codegen::low::expand::copies {

// WrongShard when the view names another shard than `value`'s own id; the
// span builder's errors otherwise, unchanged.
std::expected<std::vector<storage::ByteSpan>, storage::StorageError> logical_view_byte_spans(
    const graph::BlockValue& value, const graph::ShardView& view);

}  // namespace zur_codegen::low::expand::copies
