/*
 * Both lookups walk a value's shard list from the front, through one helper that treats an index
 * past the table and an empty list alike. The tile lookup may find nothing and still succeed; the
 * extents lookup has to find a match.
 */
#include "zur-codegen/low/expand/buffers/value_shards.hpp"

#include <vector>

#include "zur-codegen/low/expand/buffers/shard_at.hpp"

namespace zur_codegen::low::expand::buffers {
namespace {

// On success the pointer is non-null and leads into the builder's own table, so it must not be
// kept across a change to that table.
std::expected<const std::vector<graph::BlockValueId>*, ExpansionError> shards_of(const TileGraphBuilder& builder,
                                                                                 mid::MidValueId value) {
  if (value.index >= builder.blocks.size() || builder.blocks[value.index].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }
  return &builder.blocks[value.index];
}

}  // namespace

std::expected<std::optional<graph::BlockValueId>, ExpansionError> find_local_shard(const TileGraphBuilder& builder,
                                                                                   mid::MidValueId value,
                                                                                   std::uint16_t tile) {
  const auto shards = shards_of(builder, value);
  if (!shards) return std::unexpected(shards.error());
  for (const graph::BlockValueId id : **shards) {
    if (shard_at(builder, id).tile == tile) return id;
  }
  return std::nullopt;
}

std::expected<graph::BlockValueId, ExpansionError> corresponding_shard(const TileGraphBuilder& builder,
                                                                       mid::MidValueId value,
                                                                       graph::BlockValueId shard) {
  const auto shards = shards_of(builder, value);
  if (!shards) return std::unexpected(shards.error());
  const graph::BlockValue& reference = shard_at(builder, shard);
  std::optional<graph::BlockValueId> first;
  for (const graph::BlockValueId id : **shards) {
    const graph::BlockValue& candidate = shard_at(builder, id);
    if (candidate.extents != reference.extents) continue;
    if (candidate.tile == reference.tile) return id;
    // Kept as a fallback while the walk goes on, since a later match on the reference's tile still
    // wins. With the reference on tile 3 and matches on tiles 1, 2 and 3, the third is returned;
    // without the one on tile 3, the one on tile 1.
    if (!first) first = id;
  }
  if (!first) return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  return *first;
}

}  // namespace zur_codegen::low::expand::buffers
