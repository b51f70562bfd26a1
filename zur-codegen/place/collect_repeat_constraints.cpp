/*
 * Finds the repeats in a tile's work and ties the shards that a repeat binds together, so that
 * each binding shares one storage. `collect_repeat_constraints` and `collect_run` call each other
 * to reach repeats nested in a body. Ties go straight into the caller's sets, so after an error
 * those sets hold part of the unions and should be discarded.
 */
#include "zur-codegen/place/collect_repeat_constraints.hpp"

#include <variant>

namespace zur_codegen::place {
namespace {

// Both shards inside the graph and on one tile, then tied.
std::expected<void, PlacementError> tie(const low::graph::TileGraph& graph, DisjointSets& sets,
                                        low::graph::BlockValueId a, low::graph::BlockValueId b) {
  const std::size_t n = graph.values.size();
  if (a.index >= n) return std::unexpected(PlacementError::invalid_alias(a.index));
  if (b.index >= n) return std::unexpected(PlacementError::invalid_alias(b.index));
  if (graph.values[a.index].tile != graph.values[b.index].tile) {
    return std::unexpected(PlacementError::incompatible_alias());
  }
  sets.unite(a.index, b.index);
  return {};
}

std::expected<void, PlacementError> collect_run(const low::LowProgram& program, const low::RepeatRun& run,
                                                std::uint16_t tile, DisjointSets& sets,
                                                std::vector<IteratedGroup>& iterated) {
  const low::graph::TileGraph& graph = *program.graph;
  // All four shards of a carried value join one group through `initial`: what an iteration yields
  // is already in place as the next argument, and after the last one as the result.
  for (const low::graph::RepeatCarried& carried : run.carried) {
    for (const low::graph::BlockValueId other : {carried.argument, carried.yield, carried.result}) {
      if (auto tied = tie(graph, sets, carried.initial, other); !tied) return tied;
    }
  }
  for (const low::graph::RepeatInvariant& invariant : run.invariant) {
    if (auto tied = tie(graph, sets, invariant.input, invariant.argument); !tied) return tied;
  }
  // Only the first block shares storage with the body's argument. The other blocks keep their own
  // groups and are laid out beside it later, at a stride no smaller than the one recorded here.
  // The empty check must come before `front()`.
  for (const low::graph::RepeatIterated& input : run.iterated) {
    if (input.blocks.empty()) return std::unexpected(PlacementError::iterated_stride());
    if (auto tied = tie(graph, sets, input.blocks.front(), input.argument); !tied) return tied;
    iterated.push_back(IteratedGroup{input.blocks, input.stride, input.alignment, tile});
  }
  // The groups of this run are appended before those of repeats inside its body, so an outer input
  // precedes the nested ones.
  return collect_repeat_constraints(program, run.body, sets, iterated);
}

}  // namespace

std::expected<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                               const low::TileWorkList& list, DisjointSets& sets,
                                                               std::vector<IteratedGroup>& iterated) {
  for (const low::TileWork& item : list.work) {
    const auto* repeat = std::get_if<low::TileWork::Repeat>(&item.value);
    if (repeat == nullptr) continue;
    ZUR_ASSERT(repeat->run < program.repeat_runs.size(), "work item names a missing repeat run");
    if (auto collected = collect_run(program, program.repeat_runs[repeat->run], list.tile, sets, iterated);
        !collected) {
      return collected;
    }
  }
  return {};
}

}  // namespace zur_codegen::place
