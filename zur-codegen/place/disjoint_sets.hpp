// Union-find over shard indices, as placement forms its alias groups. There
// is no union by rank: the root of the first operand of a union stays root,
// so the roots, which key every map of the analysis and order the allocation
// requests, depend only on the order of the unions.
#pragma once

#include <cstddef>
#include <vector>

#include "zur-codegen/place/shard_index.hpp"

namespace zur_codegen::place {

struct DisjointSets {
  // Every shard its own parent.
  explicit DisjointSets(std::size_t count);

  // One per shard.
  std::vector<ShardIndex> parent;

  // The root of `shard`; every shard on the path is re-parented to it.
  ShardIndex find(ShardIndex shard);
  // Hangs the root of `b` under the root of `a` when they differ.
  void unite(ShardIndex a, ShardIndex b);
};

}  // namespace zur_codegen::place
