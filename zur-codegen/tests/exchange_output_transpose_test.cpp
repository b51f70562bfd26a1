// The last exchange phase of gemm-smoke at 64 tiles brings the program output
// from the GEMM's column blocks (AMP-left order, every row on each of the 64
// tiles) into the row-major rows of its canonical layout (a few rows on each
// of the first tiles). The movement is a transpose, not a broadcast: every
// sending tile holds a piece of its own for every receiving tile, so each
// logical exchange has one destination and no two share a source view, and
// nothing can be sent once to several tiles. An AMP-left shard keeps each
// row's 16-element groups a whole column panel apart, so each sender first
// copies its shard into row-major order on its own tile, and every row of a
// piece leaves as one contiguous run. At 1,472 tiles the same conversion gives four
// independent 368-tile transposes of 540,224 exchanges, one 128-word
// transfer each; these counts are what the schedulers of that phase face.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <variant>

#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"

namespace exchange_output_transpose_test {

namespace {

using namespace zur_codegen::exchange;
namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;

TEST(ExchangeOutputTranspose, GemmSmokeOutputIsOnePieceForEveryTilePair) {
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(exchange_smoke::Workload::Gemm, 64);
  const lg::TileGraph& graph = *placed.program.graph;
  ASSERT_EQ(graph.outputs.size(), 1u);
  ASSERT_FALSE(graph.exchange_phases.empty());
  const lg::ExchangePhase& phase = graph.exchange_phases.back();
  EXPECT_EQ(phase.provenance.value, graph.outputs.front().value);
  EXPECT_EQ(phase.provenance.reason, lg::WorkReason::LayoutRearrangement);

  std::set<std::uint16_t> senders;
  std::set<std::uint16_t> receivers;
  std::set<lg::ShardView> sources;
  std::set<lg::BlockValueId> restaged;
  std::set<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (const lg::LogicalExchange& exchange : phase.exchanges) {
    ASSERT_EQ(exchange.destinations.size(), 1u);
    const lg::BlockValue& source = graph.values.at(exchange.source.shard.index);
    const std::uint16_t to = graph.values.at(exchange.destinations.front().shard.index).tile;
    EXPECT_EQ(source.tensor_type.format.layout.order, layout::ElementOrder{layout::ElementOrder::RowMajor{}});
    EXPECT_TRUE(std::holds_alternative<lg::ShardDefinition::Staging>(source.definition.value));
    restaged.insert(exchange.source.shard);
    senders.insert(source.tile);
    receivers.insert(to);
    sources.insert(exchange.source);
    pairs.emplace(source.tile, to);
  }
  EXPECT_EQ(senders.size(), graph.tile_count);
  EXPECT_EQ(receivers.size(), graph.tile_count / 2u);
  // One exchange per pair of distinct tiles; the piece a tile keeps for
  // itself is copied on the tile.
  const std::size_t kept = receivers.size();
  EXPECT_EQ(pairs.size(), senders.size() * receivers.size() - kept);
  EXPECT_EQ(phase.exchanges.size(), pairs.size());
  EXPECT_EQ(sources.size(), phase.exchanges.size());
  // One staging shard per sender, filled on its tile before the phase.
  EXPECT_EQ(restaged.size(), senders.size());

  const auto inputs = repeat_inputs(placed.program.repeat_runs);
  ASSERT_TRUE(inputs.has_value());
  const auto prepared = prepare_phase(placed.program, placed.placement, phase, *inputs);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  // Each piece spans the receiver's rows and the sender's columns; each of
  // its rows is one contiguous run on both sides and leaves in one transfer.
  const lg::ShardView& first = phase.exchanges.front().source;
  const std::uint32_t rows = first.extents.at(first.extents.size() - 2).physical_length();
  const std::uint32_t columns = first.extents.back().physical_length();
  EXPECT_EQ(prepared->size(), phase.exchanges.size() * rows);
  for (const PendingTransfer& t : *prepared) {
    ASSERT_EQ(t.destinations.size(), 1u);
    EXPECT_EQ(t.words, columns * 2 / 4);
  }
}

}  // namespace

}  // namespace exchange_output_transpose_test
