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
  const low::copy::CopyOrder order = low::expand::span_order(exchange, values);
  auto traversal = order == low::copy::CopyOrder::Panels
                       ? storage::traversal::panel_byte_traversal(bytes, exchange.source.extents)
                       : storage::traversal::byte_traversal(bytes, exchange.source.extents,
                                                            order == low::copy::CopyOrder::Physical);
  if (!traversal) return 0;
  return traversal->byte_len() / 4;
}

}  // namespace

std::uint32_t phase_receive_lower_bound(const low::LowProgram& program, const low::graph::ExchangePhase& phase) {
  const low::graph::TileGraph& graph = *program.graph;
  std::vector<std::uint64_t> received(graph.tile_count, 0);
  for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
    const std::uint64_t words = exchange_words(program, exchange);
    for (const low::graph::ShardView& view : exchange.destinations) {
      ZUR_ASSERT(view.shard.index < graph.values.size(), "an exchange destination outside the shard table");
      const std::uint16_t tile = graph.values[view.shard.index].tile;
      ZUR_ASSERT(tile < received.size(), "an exchange destination on a tile outside the graph");
      received[tile] = zur_common::saturating_add(received[tile], words);
    }
  }
  const std::uint64_t busiest = received.empty() ? 0 : *std::ranges::max_element(received);
  return zur_common::saturating_cast<std::uint32_t>(busiest / 2 + busiest % 2);
}

std::uint64_t cycles_lower_bound(const low::LowProgram& program) {
  const low::graph::TileGraph& graph = *program.graph;
  std::vector<estimate::program::LoweredPhaseLength> phases;
  phases.reserve(graph.exchange_phases.size());
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    phases.push_back({phase.id, phase_receive_lower_bound(program, phase)});
  }
  // Priced from a complete list, the estimate cannot fail.
  const auto cycles = estimate::program::scheduled_program_cycles(graph, phases);
  return cycles ? cycles->first : 0;
}

}  // namespace zur_codegen::package::local
