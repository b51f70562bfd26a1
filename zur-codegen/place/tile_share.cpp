/*
 * Splits the analysis into one share per tile by walking the alias groups in ascending root order
 * and pairing each with its entries in the other maps. The shares hold pointers and spans into the
 * analysis, so it must stay unchanged while they are used. The ascending walk also leaves each
 * tile's groups sorted, which find_group relies on.
 */
#include "zur-codegen/place/tile_share.hpp"

#include <algorithm>

#include "zur-common/error.hpp"

namespace zur_codegen::place {

const TileGroup* find_group(const TileAliasGroups& groups, ShardIndex root) {
  const auto found =
      std::lower_bound(groups.begin(), groups.end(), root, [](const TileGroup& g, ShardIndex r) { return g.root < r; });
  // lower_bound stops at the first root not below the wanted one, so a missing root 5 among 3 and
  // 7 lands on 7 and must be rejected.
  return found != groups.end() && found->root == root ? &*found : nullptr;
}

std::vector<TileShare> split_by_tile(const low::graph::TileGraph& graph, const AllocationAnalysis& analysis) {
  std::vector<TileShare> shares(graph.tile_count);
  // Every map is keyed by roots, so one ascending walk pairs their entries.
  auto requirement = analysis.requirements.begin();
  auto lifetime = analysis.lifetimes.begin();
  auto conflicts = analysis.conflicts.begin();
  for (const auto& [root, members] : analysis.aliases) {
    while (requirement != analysis.requirements.end() && requirement->first < root) ++requirement;
    while (lifetime != analysis.lifetimes.end() && lifetime->first < root) ++lifetime;
    while (conflicts != analysis.conflicts.end() && conflicts->first < root) ++conflicts;
    ZUR_ASSERT(requirement != analysis.requirements.end() && requirement->first == root,
               "alias root without a requirement");
    ZUR_ASSERT(lifetime != analysis.lifetimes.end() && lifetime->first == root, "alias root without a lifetime");
    // Reads the first member, so a group must not be empty.
    const std::uint16_t tile = graph.values[members.front()].tile;
    ZUR_ASSERT(tile < shares.size(), "shard on a tile outside the tile graph");
    // A root may lack conflicts: with an entry only for 7, the iterator waits there while root 3
    // gets null.
    const bool conflicting = conflicts != analysis.conflicts.end() && conflicts->first == root;
    shares[tile].alias_groups.push_back(
        TileGroup{root, members, &requirement->second, &lifetime->second, conflicting ? &conflicts->second : nullptr});
  }
  for (const IteratedGroup& group : analysis.iterated) {
    ZUR_ASSERT(group.tile < shares.size(), "repeat run on a tile outside the tile graph");
    shares[group.tile].iterated.push_back(&group);
  }
  return shares;
}

}  // namespace zur_codegen::place
