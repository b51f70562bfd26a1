// The candidate owners of one region of a value's element space: the shard
// listed first overall, and per tile the shard listed first on that tile. A
// request from a tile takes that tile's own shard when it has one, so
// replicas save exchanges; otherwise every tile takes the same first shard.
#pragma once

#include <compare>
#include <cstdint>
#include <map>

#include "zur-codegen/low/graph/ids.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::expand::ownership {

// A shard and its position in the candidate list; the earlier position,
// then the smaller id, is preferred.
struct OwnerRank {
  std::uint64_t position = 0;
  graph::BlockValueId shard;

  friend auto operator<=>(const OwnerRank&, const OwnerRank&) = default;
};

struct Owners {
  OwnerRank first;
  std::map<std::uint16_t, OwnerRank> by_tile;

  // The owners of a region held by one shard.
  static Owners of(std::uint16_t tile, std::uint64_t position, graph::BlockValueId shard);

  // Lowers `first` and the tile's entry to (position, shard) where that is
  // preferred, adding the tile when it has no entry yet.
  void insert(std::uint16_t tile, std::uint64_t position, graph::BlockValueId shard);
  // Inserts every per-tile entry of `other`; its `first` is one of them.
  void merge(const Owners& other);
  // The tile's own shard, or the first one when the tile holds none.
  graph::BlockValueId owner_for(std::uint16_t tile) const;

  friend bool operator==(const Owners&, const Owners&) = default;
};

// `OwnerRank { position: 0, shard: BlockValueId(3) }`, `Owners { first: .., by_tile: {3: ..} }`.
void write_debug(zur_common::DebugWriter& w, const OwnerRank& rank);
void write_debug(zur_common::DebugWriter& w, const Owners& owners);

}  // namespace zur_codegen::low::expand::ownership
