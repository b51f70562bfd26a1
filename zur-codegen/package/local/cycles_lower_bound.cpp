/*
 * Counts, for one exchange phase, the words each tile sends and takes, and turns the busiest count
 * into a cycle floor; the program bound then prices every phase at its floor and runs the ordinary
 * program estimate over that list. Tile numbers come from the graph's shard table, which both the
 * word count and the tally index after a bounds assertion. Nothing is kept between calls, and both
 * bounds only read the program.
 */
#include "zur-codegen/package/local/cycles_lower_bound.hpp"

#include <algorithm>
#include <vector>

#include "zur-codegen/estimate/program/scheduled_program_cycles.hpp"
#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::local {

namespace {

// The whole words the exchange's source view moves; 0 when it cannot be
// walked. Every receiving view takes exactly these words.
std::uint64_t exchange_words(const low::LowProgram& program, const low::graph::LogicalExchange& exchange) {
  const auto& values = program.graph->values;
  ZUR_ASSERT(exchange.source.shard.index < values.size(), "an exchange source outside the shard table");
  const low::graph::BlockValue& shard = values[exchange.source.shard.index];
  const storage::ShardStorage bytes{shard.tensor_type.format, shard.extents};
  // The copy order picks the walk: panel order has a traversal of its own, while the other orders
  // share one that is told whether to go in physical order.
  const low::copy::CopyOrder order = low::expand::span_order(exchange, values);
  auto traversal = order == low::copy::CopyOrder::Panels
                       ? storage::traversal::panel_byte_traversal(bytes, exchange.source.extents)
                       : storage::traversal::byte_traversal(bytes, exchange.source.extents,
                                                            order == low::copy::CopyOrder::Physical);
  if (!traversal) return 0;
  // Whole four-byte words only: a 10-byte view counts as 2. Dropping the remainder can only lower
  // the count, so the result stays a lower bound.
  return traversal->byte_len() / 4;
}

}  // namespace

std::uint32_t phase_endpoint_lower_bound(const low::LowProgram& program, const low::graph::ExchangePhase& phase) {
  const low::graph::TileGraph& graph = *program.graph;
  // Sends and receives are tallied apart, one slot per tile, because the bound takes the larger of
  // the two and not their sum.
  std::vector<std::uint64_t> sent(graph.tile_count, 0);
  std::vector<std::uint64_t> received(graph.tile_count, 0);
  const auto tile_of = [&](const low::graph::ShardView& view) {
    ZUR_ASSERT(view.shard.index < graph.values.size(), "an exchange view outside the shard table");
    const std::uint16_t tile = graph.values[view.shard.index].tile;
    ZUR_ASSERT(tile < graph.tile_count, "an exchange view on a tile outside the graph");
    return tile;
  };
  for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
    const std::uint64_t words = exchange_words(program, exchange);
    // One send reaches every destination, so the source pays once.
    std::uint64_t& source = sent[tile_of(exchange.source)];
    // Saturating, so a huge total sticks at the maximum; a wrapped sum would make the busiest tile
    // look idle.
    source = zur_common::saturating_add(source, words);
    for (const low::graph::ShardView& view : exchange.destinations) {
      std::uint64_t& destination = received[tile_of(view)];
      destination = zur_common::saturating_add(destination, words);
    }
  }
  std::uint64_t busiest = 0;
  // A tile that sends 6 words and takes 5 contributes 6, not 11. With no exchanges the result
  // stays 0.
  for (std::size_t tile = 0; tile < sent.size(); ++tile) busiest = std::max({busiest, sent[tile], received[tile]});
  // Rounds up without adding first: 7 words give 3 + 1 = 4 cycles. Writing (busiest + 1) / 2 would
  // wrap to 0 on a saturated count.
  return zur_common::saturating_cast<std::uint32_t>(busiest / 2 + busiest % 2);
}

std::uint64_t cycles_lower_bound(const low::LowProgram& program) {
  const low::graph::TileGraph& graph = *program.graph;
  std::vector<estimate::program::LoweredPhaseLength> phases;
  phases.reserve(graph.exchange_phases.size());
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    // One entry per phase, under the phase's own id, keeps the list complete for the estimate
    // below.
    phases.push_back({phase.id, phase_endpoint_lower_bound(program, phase)});
  }
  // Priced from a complete list, the estimate cannot fail.
  const auto cycles = estimate::program::scheduled_program_cycles(graph, phases);
  return cycles ? cycles->first : 0;
}

}  // namespace zur_codegen::package::local
