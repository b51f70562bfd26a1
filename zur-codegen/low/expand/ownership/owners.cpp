/*
 * Keeps the lowest rank overall and the lowest per tile, comparing position before shard id. Both
 * insert and merge only ever lower a rank or add a tile, so the outcome does not depend on the
 * order of the calls.
 */
#include "zur-codegen/low/expand/ownership/owners.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::expand::ownership {

Owners Owners::of(std::uint16_t tile, std::uint64_t position, graph::BlockValueId shard) {
  const OwnerRank rank{position, shard};
  return Owners{.first = rank, .by_tile = {{tile, rank}}};
}

void Owners::insert(std::uint16_t tile, std::uint64_t position, graph::BlockValueId shard) {
  const OwnerRank rank{position, shard};
  if (rank < first) first = rank;
  const auto [it, added] = by_tile.try_emplace(tile, rank);
  // try_emplace leaves an existing entry untouched, so a better rank has to be written here.
  if (!added && rank < it->second) it->second = rank;
}

void Owners::merge(const Owners& other) {
  // Merging tile 1 at position 2 and tile 3 at position 4 into tile 1 at position 5 leaves
  // positions 2 and 4, with `first` at 2.
  for (const auto& [tile, rank] : other.by_tile) insert(tile, rank.position, rank.shard);
}

graph::BlockValueId Owners::owner_for(std::uint16_t tile) const {
  const auto it = by_tile.find(tile);
  return it != by_tile.end() ? it->second.shard : first.shard;
}

void write_debug(zur_common::DebugWriter& w, const OwnerRank& rank) {
  w.record("OwnerRank").field("position", rank.position).field("shard", rank.shard).finish();
}

void write_debug(zur_common::DebugWriter& w, const Owners& owners) {
  w.record("Owners").field("first", owners.first).field("by_tile", owners.by_tile).finish();
}

}  // namespace zur_codegen::low::expand::ownership
