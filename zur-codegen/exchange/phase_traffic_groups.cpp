/*
 * Sums a phase's exchanges into named traffic groups. For each exchange, count_exchange finds the
 * copy order, measures the source view once, sorts the destination views by label and adds to one
 * group per label. The exchanges share one map, so equal names merge across the phase. The first
 * error ends the count and drops the partial map.
 */
#include "zur-codegen/exchange/phase_traffic_groups.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zur-codegen/exchange/traffic_endpoint_label.hpp"
#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {
namespace {

using low::copy::CopyOrder;
using low::graph::BlockValue;
using Groups = std::map<std::string, ExchangeTrafficSummary>;

const BlockValue& traffic_value(const low::LowProgram& program, low::graph::BlockValueId shard) {
  ZUR_ASSERT(shard.index < program.graph->values.size(), "an exchange view names a shard outside the shard table");
  return program.graph->values[shard.index];
}

// How many bytes the source view reads, walked as the exchange walks it.
std::expected<std::uint64_t, ExchangeLoweringError> traffic_source_bytes(const BlockValue& source,
                                                                         const low::graph::ShardView& view,
                                                                         CopyOrder order) {
  // The value was found by its index, so its own id is compared too; otherwise the view could be
  // walked over the format and extents of an entry that claims to be another shard.
  if (source.id != view.shard) {
    return std::unexpected(ExchangeLoweringError::storage(storage::StorageError::wrong_shard()));
  }
  const storage::ShardStorage bytes{source.tensor_type.format, source.extents};
  // Panels has its own traversal. Every other order goes through byte_traversal, whose last
  // argument is true only for Physical.
  auto traversal = order == CopyOrder::Panels
                       ? storage::traversal::panel_byte_traversal(bytes, view.extents)
                       : storage::traversal::byte_traversal(bytes, view.extents, order == CopyOrder::Physical);
  if (!traversal) return std::unexpected(ExchangeLoweringError::storage(std::move(traversal).error()));
  return traversal->byte_len();
}

std::expected<void, ExchangeLoweringError> count_exchange(const low::LowProgram& program,
                                                          const low::graph::LogicalExchange& exchange,
                                                          Groups& groups) {
  const std::span<const BlockValue> values = program.graph->values;
  const BlockValue& source = traffic_value(program, exchange.source.shard);
  const CopyOrder order = low::expand::span_order(exchange, values);
  const auto transmitted = traffic_source_bytes(source, exchange.source, order);
  if (!transmitted) return std::unexpected(transmitted.error());
  const std::string source_side = traffic_endpoint_label(source, exchange.source.extents);

  // Receiving tiles per destination side, once per view.
  std::map<std::string, std::vector<std::uint16_t>> sides;
  for (const low::graph::ShardView& view : exchange.destinations) {
    const BlockValue& destination = traffic_value(program, view.shard);
    // Duplicates are kept: two views on one tile with the same label count as two receives.
    sides[traffic_endpoint_label(destination, view.extents)].push_back(destination.tile);
  }

  for (const auto& [side, tiles] : sides) {
    ExchangeTrafficSummary& summary =
        groups[fmt::format("{}: {} -> {}", zur_common::dbg(order), source_side, side)];
    // Saturating sums stay at the maximum where a plain sum would wrap round to a small,
    // misleading total.
    summary.logical_transfers = zur_common::saturating_add<std::uint64_t>(summary.logical_transfers, 1);
    summary.transmitted_bytes = zur_common::saturating_add<std::uint64_t>(summary.transmitted_bytes, *transmitted);
    // Each receiving view counts the full source bytes. With 256 bytes and three views on one
    // side, the group adds 256 transmitted and 768 received; a fourth view on another side adds
    // 256 to both totals of its own group.
    summary.received_bytes = zur_common::saturating_add<std::uint64_t>(
        summary.received_bytes, zur_common::saturating_mul<std::uint64_t>(*transmitted, tiles.size()));
    summary.source_tiles.insert(source.tile);
    summary.destination_tiles.insert(tiles.begin(), tiles.end());
  }
  return {};
}

}  // namespace

std::expected<std::map<std::string, ExchangeTrafficSummary>, ExchangeLoweringError> phase_traffic_groups(
    const low::LowProgram& program, const low::graph::ExchangePhase& phase) {
  Groups groups;
  for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
    if (auto counted = count_exchange(program, exchange, groups); !counted) {
      return std::unexpected(std::move(counted).error());
    }
  }
  return groups;
}

}  // namespace zur_codegen::exchange
