/*
 * Scores placements by how much data a tile sends and receives through common memory elements.
 * Creation resolves every exchanged view to a byte traversal and files it under its phase and
 * tile, as outgoing or incoming. Scoring then adds the placed shard addresses to the traversal
 * offsets, groups the bytes by touched elements, and multiplies the sent and received counts of
 * groups that overlap. It leaves the stored traffic unchanged.
 */
#include "zur-codegen/place/exchange/exchange_conflicts.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::place::exchange {
namespace {

using zur_codegen::exchange::ExchangeMemoryElement;

// The asserts come first because the caller indexes the per-tile traffic with this shard's tile
// right after a successful return.
std::expected<Access, storage::StorageError> access_of(const low::graph::TileGraph& graph,
                                                      const low::graph::ShardView& view) {
  ZUR_ASSERT(view.shard.index < graph.values.size(), "exchange view of a shard outside the tile graph");
  ZUR_ASSERT(graph.values[view.shard.index].tile < graph.tile_count, "exchanged shard on a tile outside the graph");
  auto traversal = low::expand::copies::view_byte_traversal(graph.values[view.shard.index], view,
                                                            low::copy::CopyOrder::Physical);
  if (!traversal) return std::unexpected(traversal.error());
  return Access{std::move(*traversal), view.shard};
}

// Both lists ascending.
bool share_element(const std::vector<ExchangeMemoryElement>& a, const std::vector<ExchangeMemoryElement>& b) {
  auto i = a.begin();
  auto j = b.begin();
  // Advancing the side with the smaller element finds a common one in a single pass, which is why
  // both lists have to be sorted.
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace

ElementMap element_map(std::span<const Access> accesses, const Placement& placement) {
  ElementMap map;
  std::vector<ExchangeMemoryElement> elements;
  for (const Access& access : accesses) {
    const auto placed = placement.addresses.find(access.shard);
    ZUR_ASSERT(placed != placement.addresses.end(), "exchanged shard without an address");
    auto spans = access.traversal.spans();
    while (const auto span = spans.next()) {
      const std::uint32_t address = zur_common::saturating_add(placed->second, span->offset);
      // The touched range is counted in whole 4-byte words, but the byte total below keeps the
      // true length: a 5-byte span covers 8 bytes of addresses and adds 5.
      const std::uint64_t rounded = (std::uint64_t{span->length} + 3) / 4 * 4;
      const std::uint32_t end =
          zur_common::saturating_add(address, zur_common::saturating_cast<std::uint32_t>(rounded));
      // The buffer is reused across spans and the call below appends, so it has to be emptied
      // first.
      elements.clear();
      zur_codegen::exchange::append_range_elements(address, end, elements);
      auto entry = map.find(elements);
      if (entry == map.end()) entry = map.emplace(elements, 0).first;
      entry->second += span->length;
    }
  }
  return map;
}

std::expected<ExchangeConflicts, storage::StorageError> ExchangeConflicts::create(const low::LowProgram& program) {
  const low::graph::TileGraph& graph = *program.graph;
  std::vector<Traffic> traffic;
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    // A new set per phase keeps data sent in one phase from being weighed against data received in
    // another.
    std::vector<Traffic> tiles(graph.tile_count);
    for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
      auto source = access_of(graph, exchange.source);
      if (!source) return std::unexpected(source.error());
      tiles[graph.values[exchange.source.shard.index].tile].outgoing.push_back(std::move(*source));
      for (const low::graph::ShardView& view : exchange.destinations) {
        auto destination = access_of(graph, view);
        if (!destination) return std::unexpected(destination.error());
        tiles[graph.values[view.shard.index].tile].incoming.push_back(std::move(*destination));
      }
    }
    for (Traffic& tile : tiles) {
      // A tile with only one direction would add nothing to the sum of products, so dropping it
      // leaves the score unchanged.
      if (!tile.outgoing.empty() && !tile.incoming.empty()) traffic.push_back(std::move(tile));
    }
  }
  return ExchangeConflicts(std::move(traffic));
}

unsigned __int128 ExchangeConflicts::score(const Placement& placement) const {
  unsigned __int128 total = 0;
  for (const Traffic& record : traffic_) {
    const ElementMap outgoing = element_map(record.outgoing, placement);
    const ElementMap incoming = element_map(record.incoming, placement);
    for (const auto& [sent_elements, sent] : outgoing) {
      for (const auto& [received_elements, received] : incoming) {
        // One common element is enough to count the full product: 100 bytes sent and 40 received
        // add 4000, however many elements the two lists share.
        if (share_element(sent_elements, received_elements)) total += sent * received;
      }
    }
  }
  return total;
}

}  // namespace zur_codegen::place::exchange
