// The bytes a shard view occupies in its shard, walked in a copy order: the
// semantic or physical byte traversal, or the panel traversal. The view must
// name the very shard supplied; aliases are not followed, so a view of an
// alias is refused against the aliased shard.
#pragma once

#include <expected>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-codegen/storage/traversal/byte_traversal.hpp"

namespace zur_codegen::low::expand::copies {

// WrongShard when the view names another shard than `value`'s own id; the
// traversal builders' errors otherwise, unchanged.
std::expected<storage::traversal::ByteTraversal, storage::StorageError> view_byte_traversal(
    const graph::BlockValue& value, const graph::ShardView& view, copy::CopyOrder order);

}  // namespace zur_codegen::low::expand::copies
