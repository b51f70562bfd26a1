/*
 * Hands a shard's format and extents, together with the view's extents, to the storage layer to
 * get the byte spans.
 */
#include "zur-codegen/low/expand/copies/logical_view_byte_spans.hpp"

#include "zur-codegen/storage/logical_byte_spans.hpp"
#include "zur-codegen/storage/shard_storage.hpp"

namespace zur_codegen::low::expand::copies {

std::expected<std::vector<storage::ByteSpan>, storage::StorageError> logical_view_byte_spans(
    const graph::BlockValue& value, const graph::ShardView& view) {
  // Only extents are passed on below, so this is the last point where a mismatched shard can be
  // noticed.
  if (view.shard != value.id) return std::unexpected(storage::StorageError::wrong_shard());
  return storage::logical_byte_spans(storage::ShardStorage{value.tensor_type.format, value.extents}, view.extents);
}

}  // namespace zur_codegen::low::expand::copies
