#include "zur-codegen/low/expand/emit/append_ordered_phase.hpp"

#include <algorithm>
#include <utility>

#include "zur-codegen/low/expand/emit/append_exchange_phase.hpp"

namespace zur_codegen::low::expand::emit {
namespace {

void append_exchanges(const SourceMap& sources, copy::CopyOrder order, std::vector<graph::LogicalExchange>& out) {
  for (const auto& [source, destinations] : sources) {
    std::vector<graph::ShardView> sorted = destinations;
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    out.push_back(graph::LogicalExchange{source, std::move(sorted), order});
  }
}

}  // namespace

std::expected<void, ExpansionError> append_ordered_phase(TileGraphBuilder& builder, const SourceMap& sources,
                                                         copy::CopyOrder order,
                                                         const graph::WorkProvenance& provenance,
                                                         std::vector<graph::BlockOperation>& operations) {
  std::vector<graph::LogicalExchange> exchanges;
  append_exchanges(sources, order, exchanges);
  return append_exchange_phase(builder, std::move(exchanges), provenance, operations);
}

std::expected<void, ExpansionError> append_mixed_phase(TileGraphBuilder& builder, const OrderedSourceMaps& sources,
                                                       const graph::WorkProvenance& provenance,
                                                       std::vector<graph::BlockOperation>& operations) {
  std::vector<graph::LogicalExchange> exchanges;
  for (const auto& [order, map] : sources) append_exchanges(map, order, exchanges);
  return append_exchange_phase(builder, std::move(exchanges), provenance, operations);
}

}  // namespace zur_codegen::low::expand::emit
