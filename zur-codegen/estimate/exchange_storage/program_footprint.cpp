/*
 * Walks the exchange phases of a program in order and reduces them to the largest per-tile table
 * bytes, the phase count and the largest per-tile chunk count. For each phase the geometry traffic
 * gets a fresh record, the tiles that send iterated inputs are marked in it, and the estimator
 * folds it into its totals. An error in one phase ends the walk without a partial result.
 */
#include "zur-codegen/estimate/exchange_storage/program_footprint.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/exchange_storage/exchange_storage_estimator.hpp"
#include "zur-codegen/estimate/exchange_storage/exchange_storage_phase.hpp"
#include "zur-codegen/estimate/geometry/geometry_traffic.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::exchange_storage {

namespace {

using low::graph::BlockValueId;

// The first block of every iterated repeat input, at any depth. A phase that
// reads one sends from another address in every iteration, so its sender's
// table never recurs unchanged.
void collect_iterated_sources(const low::graph::BlockRegion& region, std::unordered_set<BlockValueId>& sources) {
  for (const low::graph::BlockOperation& operation : region.operations) {
    const auto* repeat = std::get_if<low::graph::BlockOperation::Repeat>(&operation.value);
    if (repeat == nullptr) continue;
    for (const low::graph::BlockRepeatBinding& binding : repeat->repeat->bindings) {
      for (const low::graph::RepeatIterated& iterated : binding.iterated) {
        if (!iterated.blocks.empty()) sources.insert(iterated.blocks.front());
      }
    }
    // Repeats nest, so the body of each is searched as well.
    collect_iterated_sources(repeat->repeat->body, sources);
  }
}

void add_chunks(std::vector<std::uint64_t>& chunks, const std::vector<cycles::EndpointLoad>& loads) {
  for (std::size_t t = 0; t < loads.size() && t < chunks.size(); ++t) {
    chunks[t] = zur_common::saturating_add(chunks[t], loads[t].second);
  }
}

std::uint64_t largest(const std::vector<std::uint64_t>& figures) {
  // max_element on an empty list returns its end, which must not be read.
  return figures.empty() ? 0 : *std::max_element(figures.begin(), figures.end());
}

}  // namespace

std::expected<ProgramFootprint, low::expand::ExpansionError> program_footprint_analyzed(
    const low::graph::TileGraph& graph, geometry::GeometryAnalysis& analysis) {
  std::vector<std::uint64_t> chunks(graph.tile_count, 0);
  std::unordered_set<BlockValueId> iterated_sources;
  collect_iterated_sources(graph.body, iterated_sources);
  ExchangeStorageEstimator estimator(graph.tile_count);

  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    ExchangeStoragePhase record(graph.tile_count);
    auto traffic = geometry::geometry_traffic(graph, phase.exchanges, 0, &record, analysis);
    if (!traffic) return std::unexpected(traffic.error());
    for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
      if (iterated_sources.contains(exchange.source.shard)) {
        // Has to happen before add, which reads the mark and takes the record away.
        record.shareable[graph.values[exchange.source.shard.index].tile] = false;
      }
    }
    estimator.add(std::move(record));
    // Both directions go into one count: 3 chunks out and 2 in make 5 for the tile.
    add_chunks(chunks, traffic->outgoing);
    add_chunks(chunks, traffic->incoming);
  }
  // Each maximum is taken after all phases, and the two may come from different tiles.
  return ProgramFootprint{largest(estimator.totals), graph.exchange_phases.size(), largest(chunks)};
}

}  // namespace zur_codegen::estimate::exchange_storage
