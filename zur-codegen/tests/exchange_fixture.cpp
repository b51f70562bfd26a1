/*
 * Builds small programs in memory from integer handles. A shard's or phase's handle is its
 * position in the graph's vector and also the index inside its id, so entries are only appended
 * and never reordered. Addresses sit apart from the graph, in the placement map, and can change at
 * any time. The tiles' work lists are not kept while building: program() derives them from the
 * phases, the repeat runs and the record of which phases a repeat has claimed.
 */
#include "zur-codegen/tests/exchange_fixture.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/place/placement.hpp"

namespace exchange_fixture {

layout::TensorFormat format(layout::Precision precision, layout::ElementOrder order) {
  return layout::TensorFormat{precision,
                              layout::Layout{order, layout::TensorTiling{1, 1, {}}, layout::MemoryClass::Zur21Standard}};
}

layout::TensorFormat row_major(layout::Precision precision) {
  return format(precision, layout::ElementOrder{layout::ElementOrder::RowMajor{}});
}

layout::TensorFormat block_major(layout::Precision precision, std::uint16_t row_block, std::uint16_t column_block) {
  return format(precision, layout::ElementOrder{layout::ElementOrder::BlockMajor{
                               layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{row_block, column_block}}}});
}

std::uint32_t ProgramBuilder::shard(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
                                    layout::TensorFormat format, std::optional<std::uint32_t> address,
                                    lg::ShardDefinition definition) {
  // Read before the push, so that the id stored in the value equals its position; alias() and
  // whole() look shards up by that position.
  const std::uint32_t index = static_cast<std::uint32_t>(graph_.values.size());
  // The last two numbers of each extent are equal, so fixture shards carry no padding.
  graph_.values.push_back(lg::BlockValue{
      layout::TensorType{zur_codegen::graph::TensorShape{rows, columns}, std::move(format)},
      {layout::ShardExtent{0, 0, rows, rows}, layout::ShardExtent{1, 0, columns, columns}}, std::move(definition),
      lg::BlockValueId{index}, tile});
  // Without an address no entry is made, and placed() then returns nullopt.
  if (address) placement_.addresses[lg::BlockValueId{index}] = *address;
  return index;
}

std::uint32_t ProgramBuilder::bytes(std::uint16_t tile, std::uint32_t bytes, std::optional<std::uint32_t> address) {
  return shard(tile, 1, bytes, row_major(F8), address);
}

// The address is copied now, so a later place() or unplace() of the target leaves the alias where
// it was. An unknown target throws from at().
std::uint32_t ProgramBuilder::alias(std::uint32_t target) {
  const lg::BlockValue& of = graph_.values.at(target);
  const auto address = placed(target);
  // `of` refers into the vector that shard() grows. This is sound because the arguments are copied
  // out of it before the push can reallocate.
  return shard(of.tile, of.extents[0].physical_end, of.extents[1].physical_end, of.tensor_type.format, address,
               {lg::ShardDefinition::Alias{lg::BlockValueId{target}}});
}

void ProgramBuilder::place(std::uint32_t shard, std::uint32_t address) {
  placement_.addresses[lg::BlockValueId{shard}] = address;
}

void ProgramBuilder::unplace(std::uint32_t shard) { placement_.addresses.erase(lg::BlockValueId{shard}); }

std::optional<std::uint32_t> ProgramBuilder::placed(std::uint32_t shard) const {
  const auto at = placement_.addresses.find(lg::BlockValueId{shard});
  return at == placement_.addresses.end() ? std::nullopt : std::optional<std::uint32_t>(at->second);
}

lg::ShardView ProgramBuilder::whole(std::uint32_t shard) const {
  return lg::ShardView{lg::BlockValueId{shard}, graph_.values.at(shard).extents};
}

lg::ShardView ProgramBuilder::rect(std::uint32_t shard, std::uint32_t r0, std::uint32_t r1, std::uint32_t c0,
                                   std::uint32_t c1) const {
  return lg::ShardView{lg::BlockValueId{shard}, {layout::ShardExtent{0, r0, r1, r1}, layout::ShardExtent{1, c0, c1, c1}}};
}

// A byte shard has the single row 0, so bytes [64, 128) become rows [0, 1) by columns [64, 128).
lg::ShardView ProgramBuilder::byte_range(std::uint32_t shard, std::uint32_t begin, std::uint32_t end) const {
  return rect(shard, 0, 1, begin, end);
}

lg::LogicalExchange ProgramBuilder::exchange(lg::ShardView source, std::vector<lg::ShardView> destinations,
                                             CopyOrder order) {
  return lg::LogicalExchange{std::move(source), std::move(destinations), order};
}

std::uint32_t ProgramBuilder::phase(std::vector<lg::LogicalExchange> exchanges, lg::WorkProvenance provenance) {
  const std::uint32_t index = static_cast<std::uint32_t>(graph_.exchange_phases.size());
  graph_.exchange_phases.push_back(lg::ExchangePhase{std::move(exchanges), provenance, lg::ExchangePhaseId{index}});
  return index;
}

void ProgramBuilder::repeat(std::uint16_t tile,
                            std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> iterated,
                            std::vector<std::uint32_t> phases) {
  zur_codegen::low::RepeatRun run;
  run.body.tile = tile;
  run.provenance = lg::WorkProvenance{std::nullopt, std::nullopt, lg::WorkReason::Repeat};
  for (const auto& [argument, blocks] : iterated) {
    lg::RepeatIterated binding;
    binding.argument = lg::BlockValueId{argument};
    for (const std::uint32_t block : blocks) binding.blocks.push_back(lg::BlockValueId{block});
    // Each pair overwrites the count, so every pair must list the same number of blocks: two pairs
    // of three blocks give three iterations.
    run.count = static_cast<std::uint32_t>(blocks.size());
    run.iterated.push_back(std::move(binding));
  }
  for (const std::uint32_t phase : phases) {
    run.body.work.push_back({zur_codegen::low::TileWork::Exchange{lg::ExchangePhaseId{phase}}});
    // program() tests only whether the key is present, not its value.
    in_repeat_[phase] = true;
  }
  runs_.push_back(std::move(run));
}

zur_codegen::low::LowProgram ProgramBuilder::program() const {
  zur_codegen::low::LowProgram program;
  // The graph is copied, so later calls on the builder don't reach a program already returned.
  program.graph = std::make_shared<const lg::TileGraph>(graph_);
  program.tiles.resize(graph_.tile_count);
  for (std::uint16_t t = 0; t < graph_.tile_count; ++t) program.tiles[t].tile = t;
  for (const lg::ExchangePhase& phase : graph_.exchange_phases) {
    // A claimed phase is left out of every tile's top-level list, since it already sits in its
    // repeat's body.
    if (in_repeat_.contains(phase.id.index)) continue;
    for (auto& list : program.tiles) list.work.push_back({zur_codegen::low::TileWork::Exchange{phase.id}});
  }
  program.repeat_runs = runs_;
  // Repeats are appended after all top-level phases, whatever order the builder calls came in. A
  // run on a tile outside the graph throws from at().
  for (std::uint32_t r = 0; r < runs_.size(); ++r) {
    program.tiles.at(runs_[r].body.tile).work.push_back({zur_codegen::low::TileWork::Repeat{r}});
  }
  return program;
}

}  // namespace exchange_fixture
