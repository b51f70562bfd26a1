/*
 * Collects the storage that repeat runs bind, resolved to storage roots. Callers can therefore
 * compare the result directly with the roots of kernel operands and outputs, and shards that alias
 * one another collapse into one entry.
 */
#include "zur-codegen/low/initialization/repeat_bound_storage.hpp"

#include "zur-codegen/low/initialization/storage_root.hpp"

namespace zur_codegen::low::initialization {

std::set<graph::BlockValueId> repeat_bound_storage(const LowProgram& program) {
  const graph::TileGraph& tile_graph = *program.graph;
  std::set<graph::BlockValueId> roots;
  // Resolves one shard at a time by following its alias chain, without building a table for the
  // whole graph.
  const auto add = [&](graph::BlockValueId shard) { roots.insert(storage_root(tile_graph, shard)); };
  for (const RepeatRun& run : program.repeat_runs) {
    for (const graph::RepeatCarried& carried : run.carried) {
      add(carried.initial);
      add(carried.argument);
      add(carried.yield);
      add(carried.result);
    }
    for (const graph::RepeatInvariant& invariant : run.invariant) {
      add(invariant.input);
      add(invariant.argument);
    }
    for (const graph::RepeatIterated& iterated : run.iterated) {
      add(iterated.argument);
      // Each block has its own storage apart from the argument's alias chain, so marking the
      // argument alone could leave blocks unprotected.
      for (graph::BlockValueId block : iterated.blocks) add(block);
    }
  }
  return roots;
}

}  // namespace zur_codegen::low::initialization
