/*
 * Chooses a storage traversal builder from the copy order, after checking that the view belongs to
 * the shard.
 */
#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"

#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"

namespace zur_codegen::low::expand::copies {

std::expected<storage::traversal::ByteTraversal, storage::StorageError> view_byte_traversal(
    const graph::BlockValue& value, const graph::ShardView& view, copy::CopyOrder order) {
  if (view.shard != value.id) return std::unexpected(storage::StorageError::wrong_shard());
  const storage::ShardStorage shard{value.tensor_type.format, value.extents};
  // Panels must branch off before the last call, whose flag only separates Physical from the rest;
  // there it would be walked like Semantic.
  if (order == copy::CopyOrder::Panels) return storage::traversal::panel_byte_traversal(shard, view.extents);
  return storage::traversal::byte_traversal(shard, view.extents, order == copy::CopyOrder::Physical);
}

}  // namespace zur_codegen::low::expand::copies
