/*
 * Flattens maps from a source to its destination views into one list of logical exchanges, one per
 * map entry, and passes that list to `append_exchange_phase`. The two public functions differ only
 * in the copy order: one applies a single order to the whole map, the other takes an order with
 * each map.
 */
#include "zur-codegen/low/expand/emit/append_ordered_phase.hpp"

#include <algorithm>
#include <utility>

#include "zur-codegen/low/expand/emit/append_exchange_phase.hpp"

namespace zur_codegen::low::expand::emit {
namespace {

// Consumes `sources`: each node's views move into the exchange, so the
// destinations of a large conversion are neither copied nor freed twice.
void append_exchanges(SourceMap& sources, copy::CopyOrder order, std::vector<graph::LogicalExchange>& out) {
  out.reserve(out.size() + sources.size());
  while (!sources.empty()) {
    // Extracting the node gives mutable access to the key, which is const inside the map, so it
    // can be moved out. It also shrinks the map, which ends the loop.
    auto node = sources.extract(sources.begin());
    std::vector<graph::ShardView>& destinations = node.mapped();
    // Sorting comes first because `unique` drops only neighbouring duplicates: B, A, B becomes A,
    // B, B and then A, B.
    std::ranges::sort(destinations);
    destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
    out.push_back(graph::LogicalExchange{std::move(node.key()), std::move(destinations), order});
  }
}

}  // namespace

std::expected<void, ExpansionError> append_ordered_phase(TileGraphBuilder& builder, SourceMap sources,
                                                         copy::CopyOrder order,
                                                         const graph::WorkProvenance& provenance,
                                                         std::vector<graph::BlockOperation>& operations) {
  std::vector<graph::LogicalExchange> exchanges;
  append_exchanges(sources, order, exchanges);
  return append_exchange_phase(builder, std::move(exchanges), provenance, operations);
}

std::expected<void, ExpansionError> append_mixed_phase(TileGraphBuilder& builder, OrderedSourceMaps sources,
                                                       const graph::WorkProvenance& provenance,
                                                       std::vector<graph::BlockOperation>& operations) {
  std::vector<graph::LogicalExchange> exchanges;
  // The maps' exchanges go into one list, so they are placed together. A source found under two
  // orders yields two exchanges, as duplicates are removed only within a map entry.
  for (auto& [order, map] : sources) append_exchanges(map, order, exchanges);
  return append_exchange_phase(builder, std::move(exchanges), provenance, operations);
}

}  // namespace zur_codegen::low::expand::emit
