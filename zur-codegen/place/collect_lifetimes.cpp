/*
 * Works out over which steps each shard's storage must be kept. Program inputs are entered first
 * at step 0, then each tile's work list widens the lifetimes through `touch_work`, then the tile's
 * outputs are extended to the end step. Shards still untouched are settled last, because only then
 * is it known that nothing uses them.
 */
#include "zur-codegen/place/collect_lifetimes.hpp"

#include <variant>

#include "zur-codegen/place/shards_by_tile.hpp"
#include "zur-codegen/place/touch_work.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::place {
namespace {

// Per phase, the shards each tile sends or receives in it.
std::vector<ShardsByTile> phase_shards(const low::graph::TileGraph& graph) {
  // Grouped by tile once per phase, so the per-tile walk below can look up its own shards instead
  // of scanning each exchange again.
  std::vector<ShardsByTile> phases;
  phases.reserve(graph.exchange_phases.size());
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    std::vector<low::graph::BlockValueId> shards;
    for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
      shards.push_back(exchange.source.shard);
      for (const low::graph::ShardView& destination : exchange.destinations) shards.push_back(destination.shard);
    }
    phases.push_back(shards_by_tile(graph, shards));
  }
  return phases;
}

ShardsByTile output_shards(const low::graph::TileGraph& graph) {
  std::vector<low::graph::BlockValueId> shards;
  for (const low::graph::ValueBlocks& output : graph.outputs) {
    shards.insert(shards.end(), output.blocks.begin(), output.blocks.end());
  }
  return shards_by_tile(graph, shards);
}

}  // namespace

std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program) {
  const low::graph::TileGraph& graph = *program.graph;
  const std::vector<ShardsByTile> phases = phase_shards(graph);
  const ShardsByTile outputs = output_shards(graph);
  std::vector<Lifetime> lifetimes(graph.values.size());

  for (const low::graph::ProgramInput& input : graph.inputs) {
    for (const low::graph::BlockValueId shard : input.shards) {
      ZUR_ASSERT(shard.index < lifetimes.size(), "shard id outside the tile graph");
      Lifetime& lifetime = lifetimes[shard.index];
      lifetime.touch(0);
      // A parameter keeps its storage for the whole program: used last at step 7 it still lives
      // over 0..`END_STEP`, where another input would end at 7.
      if (input.kind == zur_codegen::graph::GraphInputKind::Parameter) lifetime.last = END_STEP;
    }
  }

  for (const low::TileWorkList& list : program.tiles) {
    // Steps start again at 1 for each tile, since 0 stands for the program inputs.
    std::uint32_t step = 1;
    for (const low::TileWorkRef& item : program.work(list.work)) {
      touch_work(program, item, list.tile, step, lifetimes, phases);
    }
    ZUR_ASSERT(list.tile < outputs.size(), "work list of a tile outside the tile graph");
    for (const low::graph::BlockValueId shard : outputs[list.tile]) {
      Lifetime& lifetime = lifetimes[shard.index];
      // An output that neither an input nor the work has touched is live at the end step alone;
      // one already touched keeps its first step.
      if (!lifetime.touched) {
        lifetime.first = END_STEP;
        lifetime.touched = true;
      }
      lifetime.last = END_STEP;
    }
  }

  for (std::size_t i = 0; i < lifetimes.size(); ++i) {
    if (lifetimes[i].touched) continue;
    if (std::holds_alternative<low::graph::ShardDefinition::Unmaterialized>(graph.values[i].definition.value)) continue;
    // Marked touched so that the shard's group still gets a request and an address.
    lifetimes[i] = Lifetime{0, 0, true};
  }
  return lifetimes;
}

}  // namespace zur_codegen::place
