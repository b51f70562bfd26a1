/*
 * Computes how many bytes one allocation needs to hold any of the given shards. They share the
 * storage, so the largest size counts, not the sum.
 */
#include "zur-codegen/place/allocation_bytes.hpp"

#include <algorithm>
#include <optional>

#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::place {

std::expected<std::uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                              std::span<const ShardIndex> shards, std::uint32_t tail) {
  const low::graph::TileGraph& graph = *program.graph;
  std::optional<std::uint32_t> largest;
  for (const ShardIndex shard : shards) {
    ZUR_ASSERT(shard < graph.values.size(), "shard index outside the tile graph");
    const low::graph::BlockValue& value = graph.values[shard];
    const auto bytes = storage::storage_bytes(storage::ShardStorage{value.tensor_type.format, value.extents});
    if (!bytes) return std::unexpected(PlacementError::storage(bytes.error()));
    // The tail is added to each shard before comparing: shards of 96 and 128 bytes with a tail of
    // 8 give 136.
    const auto with_tail = zur_common::checked_add(*bytes, tail);
    if (!with_tail) return std::unexpected(PlacementError::overflow());
    largest = std::max(largest.value_or(0), *with_tail);
  }
  // Without shards there is no size to report, and the caller gets an overflow error rather than
  // 0.
  if (!largest) return std::unexpected(PlacementError::overflow());
  return *largest;
}

}  // namespace zur_codegen::place
