/*
 * Resolves shards to the owner of their storage by following alias links, either one at a time or
 * for a whole graph in advance. The table is a snapshot, so it must be rebuilt if the graph's
 * definitions change.
 */
#include "zur-codegen/low/initialization/storage_root.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>

#include "zur-common/error.hpp"

namespace zur_codegen::low::initialization {

namespace {

// The shard `definition` shares storage with, if any.
const graph::BlockValueId* alias_target(const graph::ShardDefinition& definition) {
  if (const auto* alias = std::get_if<graph::ShardDefinition::Alias>(&definition.value)) return &alias->target;
  if (const auto* alias = std::get_if<graph::ShardDefinition::WritableAlias>(&definition.value)) return &alias->target;
  return nullptr;
}

}  // namespace

graph::BlockValueId storage_root(const graph::TileGraph& graph, graph::BlockValueId shard) {
  // With links 2 to 1 to 0, shard 2 resolves to 0 in the third round. A chain without a cycle has
  // fewer links than there are shards, so it always returns inside the loop; only a cycle reaches
  // the return below.
  for (std::size_t links = 0; links <= graph.values.size(); ++links) {
    ZUR_ASSERT(shard.index < graph.values.size(), "shard id outside the tile graph");
    const graph::BlockValueId* target = alias_target(graph.values[shard.index].definition);
    if (target == nullptr) return shard;
    shard = *target;
  }
  return shard;
}

StorageRoots::StorageRoots(const graph::TileGraph& graph) {
  roots_.reserve(graph.values.size());
  for (std::size_t i = 0; i < graph.values.size(); ++i) {
    roots_.push_back(storage_root(graph, graph::BlockValueId{static_cast<std::uint32_t>(i)}));
  }
}

// The assertion matters to callers that index other per-shard tables with the same id without a
// check of their own.
graph::BlockValueId StorageRoots::operator()(graph::BlockValueId shard) const {
  ZUR_ASSERT(shard.index < roots_.size(), "shard id outside the tile graph");
  return roots_[shard.index];
}

}  // namespace zur_codegen::low::initialization
