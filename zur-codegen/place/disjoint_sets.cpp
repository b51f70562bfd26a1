/*
 * Both operations work through the parent array, where a shard that is its own parent is a root;
 * finding also shortens the path for later calls.
 */
#include "zur-codegen/place/disjoint_sets.hpp"

#include <numeric>

namespace zur_codegen::place {

DisjointSets::DisjointSets(std::size_t count) : parent(count) { std::iota(parent.begin(), parent.end(), 0); }

ShardIndex DisjointSets::find(ShardIndex shard) {
  ShardIndex root = shard;
  while (parent[root] != root) root = parent[root];
  while (parent[shard] != root) {
    // The old parent is saved before the overwrite, or the rest of the path would be lost.
    const ShardIndex next = parent[shard];
    parent[shard] = root;
    shard = next;
  }
  return root;
}

void DisjointSets::unite(ShardIndex a, ShardIndex b) {
  const ShardIndex ra = find(a);
  const ShardIndex rb = find(b);
  if (ra != rb) parent[rb] = ra;
}

}  // namespace zur_codegen::place
