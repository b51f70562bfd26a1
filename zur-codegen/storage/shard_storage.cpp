/*
 * Computes a shard's byte size and checks that a view lies within its shard, the two checks that
 * the traversal builder makes before it looks at the element order.
 */
#include "zur-codegen/storage/shard_storage.hpp"

#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::storage {

using mid::layout::ShardExtent;

std::uint32_t amp_group_length(const mid::layout::Precision& precision) { return 32 / precision.element_size(); }

std::expected<std::uint32_t, StorageError> storage_bytes(const ShardStorage& shard) {
  // The product runs in 64 bits and is narrowed at the end, so a zero length after large ones
  // still gives 0. Lengths 3 and 5 with 4-byte elements give 4 * 3 * 5 = 60.
  std::uint64_t bytes = shard.format.precision.element_size();
  for (const ShardExtent& extent : shard.extents) {
    // Tested first because the length taken below must not be negative.
    if (extent.physical_end < extent.start) return std::unexpected(StorageError::overflow());
    auto product = zur_common::checked_mul<std::uint64_t>(bytes, extent.physical_end - extent.start);
    if (!product) return std::unexpected(StorageError::overflow());
    bytes = *product;
  }
  auto narrow = zur_common::checked_cast<std::uint32_t>(bytes);
  if (!narrow) return std::unexpected(StorageError::overflow());
  return *narrow;
}

std::expected<void, StorageError> validate_view(const ShardStorage& shard, std::span<const ShardExtent> view) {
  // A differing rank clears the flag before the loop, so both spans can be indexed with the same
  // i.
  bool inside = view.size() == shard.extents.size();
  for (std::size_t i = 0; inside && i < view.size(); ++i) {
    const ShardExtent& v = view[i];
    const ShardExtent& s = shard.extents[i];
    inside = v.axis == s.axis && v.start >= s.start && v.logical_end >= v.start && v.physical_end >= v.logical_end &&
             v.physical_end <= s.physical_end;
  }
  if (inside) return {};
  ZUR_LOG(Error, "zur_codegen::storage", "tensor view falls outside its storage shard",
          zur_common::log::field("layout", shard.format.layout), zur_common::log::field("shard_extents", shard.extents),
          zur_common::log::field("view_extents", view));
  return std::unexpected(StorageError::invalid_view());
}

}  // namespace zur_codegen::storage
