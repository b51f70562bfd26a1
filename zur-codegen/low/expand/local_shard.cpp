/*
 * Looks up a value's shard on a tile by trying the list position equal to the tile number before
 * scanning the list.
 */
#include "zur-codegen/low/expand/local_shard.hpp"

#include <vector>

#include "zur-codegen/low/expand/buffers/shard_at.hpp"

namespace zur_codegen::low::expand {

std::optional<graph::BlockValueId> local_shard(const TileGraphBuilder& builder, mid::MidValueId value,
                                               std::uint16_t tile) {
  if (value.index >= builder.blocks.size()) return std::nullopt;
  const std::vector<graph::BlockValueId>& shards = builder.blocks[value.index];
  // The position is only a guess, so the shard's own tile decides. With shards on tiles 3 and 4, a
  // request for tile 3 falls through to the scan.
  if (tile < shards.size() && buffers::shard_at(builder, shards[tile]).tile == tile) return shards[tile];
  for (const graph::BlockValueId shard : shards) {
    if (buffers::shard_at(builder, shard).tile == tile) return shard;
  }
  return std::nullopt;
}

}  // namespace zur_codegen::low::expand
