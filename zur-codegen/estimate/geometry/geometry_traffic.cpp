/*
 * Walks the exchanges of one phase and adds up what every tile sends and receives. Each exchange
 * interns its source view once, then asks the analysis for a copy geometry per destination, which
 * feeds the receiver's load and, if a storage record is given, its table rows. The sender is
 * charged after its destinations, because its chunk counts are their maxima. On an error the
 * traffic is dropped, but the storage record keeps what was already entered.
 */
#include "zur-codegen/estimate/geometry/geometry_traffic.hpp"

#include <algorithm>

#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::estimate::geometry {

namespace {

using low::copy::CopyOrder;
using low::graph::LogicalExchange;

std::uint16_t tile_of(const low::graph::TileGraph& graph, low::graph::BlockValueId shard) {
  ZUR_ASSERT(shard.index < graph.values.size(), "an exchange names a shard outside the graph");
  return graph.values[shard.index].tile;
}

}  // namespace

std::expected<cycles::ExchangeEndpointTraffic, low::expand::ExpansionError> geometry_traffic(
    const low::graph::TileGraph& graph, std::span<const LogicalExchange> exchanges, std::uint32_t outgoing_shift,
    exchange_storage::ExchangeStoragePhase* storage, GeometryAnalysis& analysis) {
  cycles::ExchangeEndpointTraffic traffic;
  for (const LogicalExchange& exchange : exchanges) {
    // One order is taken for the whole exchange, so the source and its destinations are walked
    // alike.
    const CopyOrder order = low::expand::span_order(exchange, graph.values);
    auto source = analysis.view(graph.values, exchange.source, order);
    if (!source) return std::unexpected(source.error());
    const std::uint64_t bytes = analysis.view_bytes(*source);
    const std::uint16_t sender = tile_of(graph, exchange.source.shard);

    std::uint64_t most_chunks = 0;
    std::uint64_t most_long_chunks = 0;
    for (const low::graph::ShardView& destination : exchange.destinations) {
      auto copy = analysis.copy(graph.values, *source, destination, order);
      if (!copy) return std::unexpected(copy.error());
      const CopyGeometry& geometry = **copy;
      const std::uint16_t receiver = tile_of(graph, destination.shard);
      if (storage != nullptr) {
        // Geometries are shared between equal views and name no shard, so the destination shard is
        // supplied here in the row key.
        for (const ReceiveRows& rows : geometry.rows) {
          storage->connection_rows(sender, receiver, exchange_storage::RowKey{destination.shard, rows.offset},
                                   rows.length, rows.count, rows.stride, exchange.destinations.size(),
                                   static_cast<std::uint32_t>(cycles::EXCHANGE_FRAGMENT_BYTES));
        }
      }
      traffic.add_incoming(receiver, bytes, geometry.transfer_chunks);
      most_chunks = std::max(most_chunks, geometry.transfer_chunks);
      most_long_chunks = std::max(most_long_chunks, geometry.long_transfer_chunks);
    }
    // An exchange without destinations still reaches this point, with zero chunks.
    if (storage != nullptr) storage->send(sender, most_chunks, most_long_chunks);
    // Shifts of 16 or more would clear a 16-bit tile number anyway, and the guard avoids an
    // undefined oversized shift. With shift 1, tiles 4 and 5 both map to entry 2.
    const auto shifted = outgoing_shift >= 16 ? std::uint16_t{0} : static_cast<std::uint16_t>(sender >> outgoing_shift);
    traffic.add_outgoing(shifted, bytes, most_chunks);
  }
  return traffic;
}

}  // namespace zur_codegen::estimate::geometry
