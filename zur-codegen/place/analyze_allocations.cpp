/*
 * Groups shards that must share storage and derives what placement needs to know of each group.
 * Explicit aliases and then repeat bindings are united in one `DisjointSets`; only when both are
 * done is the root of each shard read into `analysis.roots`, which everything later uses as its
 * index. Requirements, conflicts and lifetimes are gathered per shard and then folded onto the
 * roots. The checks on groups and conflicts run before the maps are built, so the parallel part at
 * the end has no error to report.
 */
#include "zur-codegen/place/analyze_allocations.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <variant>

#include "zur-codegen/place/collect_lifetimes.hpp"
#include "zur-codegen/place/collect_repeat_constraints.hpp"
#include "zur-codegen/place/collect_requirements.hpp"
#include "zur-codegen/place/disjoint_sets.hpp"
#include "zur-common/error.hpp"
#include "zur-common/parallel_invoke.hpp"

namespace zur_codegen::place {
namespace {

// Null means the shard has storage of its own. Writable and plain aliases are treated alike, since
// both occupy their target's storage.
const low::graph::BlockValueId* alias_target(const low::graph::ShardDefinition& definition) {
  if (const auto* alias = std::get_if<low::graph::ShardDefinition::Alias>(&definition.value)) return &alias->target;
  if (const auto* alias = std::get_if<low::graph::ShardDefinition::WritableAlias>(&definition.value)) {
    return &alias->target;
  }
  return nullptr;
}

std::expected<void, PlacementError> unite_explicit_aliases(const low::graph::TileGraph& graph, DisjointSets& sets) {
  const std::size_t n = graph.values.size();
  for (const low::graph::BlockValue& value : graph.values) {
    const low::graph::BlockValueId* target = alias_target(value.definition);
    if (target == nullptr) continue;
    // Both indices are checked before either is used to index the graph or the sets. The tile
    // comparison catches a direct cross-tile alias here; memory classes are left to
    // `check_groups`, which sees whole groups.
    if (value.id.index >= n) return std::unexpected(PlacementError::invalid_alias(value.id.index));
    if (target->index >= n) return std::unexpected(PlacementError::invalid_alias(target->index));
    if (value.tile != graph.values[target->index].tile) return std::unexpected(PlacementError::incompatible_alias());
    sets.unite(value.id.index, target->index);
  }
  return {};
}

// The pairs of shards that an exchange moves between two views on one tile.
void collect_same_tile_exchanges(const low::graph::TileGraph& graph, std::vector<ConflictPair>& conflicts) {
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
      const ShardIndex source = exchange.source.shard.index;
      ZUR_ASSERT(source < graph.values.size(), "shard id outside the tile graph");
      for (const low::graph::ShardView& destination : exchange.destinations) {
        ZUR_ASSERT(destination.shard.index < graph.values.size(), "shard id outside the tile graph");
        // Source and destination on one tile are both in use during the exchange, so they are
        // recorded as a conflict pair. Pairs across tiles are dropped because the two shards lie
        // in different SRAMs.
        if (graph.values[source].tile == graph.values[destination.shard.index].tile) {
          conflicts.emplace_back(source, destination.shard.index);
        }
      }
    }
  }
}

// Every member on the tile and in the memory class of the group's first
// member, which is every member on the tile and in the class of its root.
std::expected<void, PlacementError> check_groups(const low::graph::TileGraph& graph,
                                                 std::span<const ShardIndex> roots) {
  // Comparing each shard with its root is enough to prove the whole group uniform, including
  // members joined only through a chain of aliases or repeat bindings.
  for (ShardIndex i = 0; i < roots.size(); ++i) {
    const low::graph::BlockValue& value = graph.values[i];
    const low::graph::BlockValue& root = graph.values[roots[i]];
    if (value.tile != root.tile ||
        value.tensor_type.format.layout.memory_class != root.tensor_type.format.layout.memory_class) {
      return std::unexpected(PlacementError::incompatible_alias());
    }
  }
  return {};
}

std::expected<void, PlacementError> record_conflicts(std::span<const ConflictPair> pairs,
                                                     AllocationAnalysis& analysis) {
  std::vector<std::vector<ShardIndex>> dense(analysis.roots.size());
  for (const auto& [a, b] : pairs) {
    ZUR_ASSERT(a < analysis.roots.size() && b < analysis.roots.size(), "shard id outside the tile graph");
    const ShardIndex ra = analysis.roots[a];
    const ShardIndex rb = analysis.roots[b];
    // Two shards of one group occupy the same storage and can never be kept in separate elements.
    // This also refuses a pair that names the same shard twice.
    if (ra == rb) return std::unexpected(PlacementError::incompatible_alias());
    // Stored in both directions, so whichever group is placed later finds the other. For example,
    // pairs (2,5) and (7,5) with 7 in the group of root 2 give {5,5} for root 2 and {2,2} for root
    // 5, which the sets below reduce to {5} and {2}.
    dense[ra].push_back(rb);
    dense[rb].push_back(ra);
  }
  // Roots are visited in ascending order, which keeps the end hint right, and sorting first lets
  // each set be built from ordered input. A root without conflicts gets no entry, so readers must
  // allow for a missing one.
  for (ShardIndex root = 0; root < dense.size(); ++root) {
    if (dense[root].empty()) continue;
    std::sort(dense[root].begin(), dense[root].end());
    analysis.conflicts.emplace_hint(analysis.conflicts.end(), root,
                                    std::set<ShardIndex>(dense[root].begin(), dense[root].end()));
  }
  return {};
}

// The hull of every group's touched member lifetimes, by root.
std::vector<Lifetime> group_lifetimes(std::span<const Lifetime> lifetimes, std::span<const ShardIndex> roots) {
  std::vector<Lifetime> groups(lifetimes.size());
  for (std::size_t i = 0; i < lifetimes.size(); ++i) {
    const Lifetime& own = lifetimes[i];
    // Skipping untouched members keeps their default bounds out of the hull: members live over
    // 3..5 and 9..10 with a third untouched give 3..10. A group with no touched member stays
    // untouched.
    if (!own.touched) continue;
    groups[roots[i]].touch(own.first);
    groups[roots[i]].touch(own.last);
  }
  return groups;
}

// The entries of the roots, in ascending root order; the map is filled at its end.
template <class T>
std::map<ShardIndex, T> by_root(std::vector<T> dense, std::span<const ShardIndex> roots) {
  std::map<ShardIndex, T> map;
  for (ShardIndex i = 0; i < dense.size(); ++i) {
    // A shard that is its own root heads a group. The other slots were never filled by the callers
    // and are dropped, while each root gets an entry even when its value is still the default.
    if (roots[i] == i) map.emplace_hint(map.end(), i, std::move(dense[i]));
  }
  return map;
}

}  // namespace

std::expected<AllocationAnalysis, PlacementError> analyze_allocations(const low::LowProgram& program) {
  const low::graph::TileGraph& graph = *program.graph;
  const std::size_t n = graph.values.size();
  DisjointSets sets(n);
  if (auto united = unite_explicit_aliases(graph, sets); !united) return std::unexpected(united.error());

  AllocationAnalysis analysis;
  // All tiles must be done before `find` is called below, because a later union could change the
  // root of a shard already recorded.
  for (const low::TileWorkList& list : program.tiles) {
    if (auto collected = collect_repeat_constraints(program, list, sets, analysis.iterated); !collected) {
      return std::unexpected(collected.error());
    }
  }

  // Kept per shard and by shard id, so this step does not depend on the final roots; the ids are
  // mapped to roots in `record_conflicts` and in the merge below.
  std::vector<Requirement> requirements(n);
  std::vector<ConflictPair> pairs;
  for (const low::TileWorkList& list : program.tiles) collect_requirements(program, list, requirements, pairs);
  collect_same_tile_exchanges(graph, pairs);

  analysis.roots.reserve(n);
  for (ShardIndex i = 0; i < n; ++i) analysis.roots.push_back(sets.find(i));
  if (auto checked = check_groups(graph, analysis.roots); !checked) return std::unexpected(checked.error());
  if (auto recorded = record_conflicts(pairs, analysis); !recorded) return std::unexpected(recorded.error());

  // Nothing below fails, and the three maps are independent: each is built
  // on its own task, node by node.
  const std::span<const ShardIndex> roots = analysis.roots;
  // Each task writes a different member of `analysis` and otherwise only reads shared data.
  // `roots` is a view of `analysis.roots`, which must not be resized while the tasks run.
  zur_common::parallel_invoke(
      [&] {
        std::vector<Requirement> group_requirements(n);
        for (ShardIndex i = 0; i < n; ++i) {
          group_requirements[roots[i]] = merge(group_requirements[roots[i]], requirements[i]);
        }
        analysis.requirements = by_root(std::move(group_requirements), roots);
      },
      [&] {
        std::vector<std::vector<ShardIndex>> members(n);
        // Ascending i leaves each member list sorted by shard index, so the first member is the
        // lowest shard and need not be the root.
        for (ShardIndex i = 0; i < n; ++i) members[roots[i]].push_back(i);
        analysis.aliases = by_root(std::move(members), roots);
      },
      [&] { analysis.lifetimes = by_root(group_lifetimes(collect_lifetimes(program), roots), roots); });
  return analysis;
}

}  // namespace zur_codegen::place
