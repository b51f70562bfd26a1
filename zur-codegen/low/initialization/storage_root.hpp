// The shard that owns a shard's storage: aliases, writable or not, share the
// storage of the shard they name, so the initialisation passes judge every
// use and every clear by the root at the end of that chain.
#pragma once

#include <vector>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::low::initialization {

// Follows `Alias` and `WritableAlias` links, at most one more than there are
// shards, so a cycle ends instead of looping. A shard id outside the graph is
// a broken graph invariant.
graph::BlockValueId storage_root(const graph::TileGraph& graph, graph::BlockValueId shard);

// The storage root of every shard of one graph, looked up once.
class StorageRoots {
 public:
  explicit StorageRoots(const graph::TileGraph& graph);

  // A shard id outside the graph is a broken graph invariant.
  graph::BlockValueId operator()(graph::BlockValueId shard) const;
  std::size_t shard_count() const { return roots_.size(); }

 private:
  std::vector<graph::BlockValueId> roots_;
};

}  // namespace zur_codegen::low::initialization
