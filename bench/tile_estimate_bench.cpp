// The cycle estimate and the exchange-table footprint of a tile graph on the
// 1,472 tiles of the Z600, as the candidate screen runs them one after the
// other on one geometry memo. The synthetic graph has a GELU run and an
// on-tile copy per tile between phases, and multicast phases of three kinds,
// each twice, plus a repeat of four iterations around a multicast: every
// tile's row of a [1472, 64] tensor to the 8 tiles of its group, to the 64
// tiles of its group, and a column slice of a [64, 8] shard into a strided
// column of a [64, 64] shard on each of the 8 tiles of its group.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zur-codegen/estimate/exchange_storage/program_footprint.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/estimate/program/program_cycles.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace tile_estimate_bench {

namespace {

namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;
using Extents = std::vector<layout::ShardExtent>;

constexpr std::uint16_t kTiles = 1472;

layout::TensorFormat f16_row_major() {
  return layout::TensorFormat{layout::Precision{layout::Precision::F16{}},
                              layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                             layout::TensorTiling{kTiles, 1, {}}, layout::MemoryClass::Zur21Standard}};
}

class MulticastGraph {
 public:
  lg::TileGraph build() {
    graph_.tile_count = kTiles;
    const auto rows = shards({kTiles, 64}, [](std::uint16_t t) {
      return Extents{{0, t, t + 1u, t + 1u}, {1, 0, 64, 64}};
    });
    const auto outputs = shards({kTiles, 64}, [](std::uint16_t t) {
      return Extents{{0, t, t + 1u, t + 1u}, {1, 0, 64, 64}};
    });
    const auto groups8 = shards({kTiles, 64}, [](std::uint16_t t) {
      const std::uint32_t first = t / 8 * 8u;
      return Extents{{0, first, first + 8, first + 8}, {1, 0, 64, 64}};
    });
    const auto groups64 = shards({kTiles, 64}, [](std::uint16_t t) {
      const std::uint32_t first = t / 64 * 64u;
      return Extents{{0, first, first + 64, first + 64}, {1, 0, 64, 64}};
    });
    const auto slices = shards({64, 8 * kTiles}, [](std::uint16_t t) {
      return Extents{{0, 0, 64, 64}, {1, 8u * t, 8u * t + 8, 8u * t + 8}};
    });
    const auto panels = shards({64, 8 * kTiles}, [](std::uint16_t t) {
      const std::uint32_t first = t / 8 * 64u;
      return Extents{{0, 0, 64, 64}, {1, first, first + 64, first + 64}};
    });

    lg::KernelRunMetadata gelu;
    gelu.kernel = zur_codegen::mid::op::TileKernelSpec{zur_codegen::mid::op::TileKernelSpec::Gelu{}};
    gelu.requirements.inputs = {zur_codegen::low::call::KernelAccess{f16_row_major(), 8, 0}};
    gelu.requirements.output = zur_codegen::low::call::KernelAccess{f16_row_major(), 8, 0};
    metadata_ = std::make_shared<const lg::KernelRunMetadata>(std::move(gelu));

    for (int round = 0; round < 2; ++round) {
      compute(graph_.body, rows, outputs);
      multicast(graph_.body, rows, groups8, 8);
      compute(graph_.body, rows, outputs);
      multicast(graph_.body, rows, groups64, 64);
      multicast(graph_.body, slices, panels, 8);
    }
    lg::BlockRepeat repeat;
    repeat.count = 4;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile)
      repeat.bindings.push_back(lg::BlockRepeatBinding{{}, {}, {}, tile});
    compute(repeat.body, rows, outputs);
    multicast(repeat.body, rows, groups8, 8);
    graph_.body.operations.push_back({lg::BlockOperation::Repeat{std::move(repeat)}});
    return std::move(graph_);
  }

 private:
  template <class ExtentsOf>
  std::vector<lg::BlockValueId> shards(std::vector<std::uint32_t> shape, ExtentsOf extents_of) {
    const layout::TensorType type{zur_codegen::graph::TensorShape(std::move(shape)), f16_row_major()};
    std::vector<lg::BlockValueId> ids;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const lg::BlockValueId id{static_cast<std::uint32_t>(graph_.values.size())};
      graph_.values.push_back(lg::BlockValue{type, extents_of(tile), {lg::ShardDefinition::Staging{}}, id, tile});
      ids.push_back(id);
    }
    return ids;
  }

  // A GELU run and a copy back on every tile.
  void compute(lg::BlockRegion& region, const std::vector<lg::BlockValueId>& in,
               const std::vector<lg::BlockValueId>& out) {
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      lg::KernelRun run;
      run.metadata = metadata_;
      run.operands = {lg::KernelOperand{{whole(in[tile])}}};
      run.output = whole(out[tile]);
      graph_.kernel_runs.push_back(std::move(run));
      region.operations.push_back(
          {lg::BlockOperation::Kernel{tile, static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1)}});
      graph_.copies.push_back({out[tile], 0, in[tile], 0, 128, {}});
      region.operations.push_back(
          {lg::BlockOperation::Copy{tile, lg::LocalCopyId{static_cast<std::uint32_t>(graph_.copies.size() - 1)}}});
    }
  }

  // Every tile's source view to the destination shards of the `group` tiles around it.
  void multicast(lg::BlockRegion& region, const std::vector<lg::BlockValueId>& sources,
                 const std::vector<lg::BlockValueId>& destinations, std::uint16_t group) {
    const lg::ExchangePhaseId id{static_cast<std::uint32_t>(graph_.exchange_phases.size())};
    lg::ExchangePhase phase{{}, {}, id};
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      lg::LogicalExchange exchange{whole(sources[tile]), {}, zur_codegen::low::copy::CopyOrder::Semantic};
      const std::uint16_t first = static_cast<std::uint16_t>(tile / group * group);
      for (std::uint16_t member = first; member < first + group; ++member) {
        exchange.destinations.push_back(lg::ShardView{destinations[member], exchange.source.extents});
      }
      phase.exchanges.push_back(std::move(exchange));
    }
    graph_.exchange_phases.push_back(std::move(phase));
    region.operations.push_back({lg::BlockOperation::Exchange{id}});
  }

  lg::ShardView whole(lg::BlockValueId shard) const { return lg::ShardView{shard, graph_.values[shard.index].extents}; }

  lg::TileGraph graph_;
  std::shared_ptr<const lg::KernelRunMetadata> metadata_;
};

const lg::TileGraph& multicast_graph() {
  static const lg::TileGraph graph = MulticastGraph().build();
  return graph;
}

std::uint64_t destination_views(const lg::TileGraph& graph) {
  std::uint64_t views = 0;
  for (const auto& phase : graph.exchange_phases) {
    for (const auto& exchange : phase.exchanges) views += exchange.destinations.size();
  }
  return views;
}

// With a fresh memo per estimate, as the first estimate of a newly expanded graph.
void BM_ProgramCyclesAnalyzed(benchmark::State& state) {
  const lg::TileGraph& graph = multicast_graph();
  for (auto _ : state) {
    zur_codegen::estimate::geometry::GeometryAnalysis analysis;
    auto cycles = zur_codegen::estimate::program::program_cycles_analyzed(graph, std::nullopt, analysis);
    if (!cycles) state.SkipWithError("the estimate failed");
    benchmark::DoNotOptimize(cycles);
  }
  state.counters["phases"] = static_cast<double>(graph.exchange_phases.size());
  state.counters["destination_views"] = static_cast<double>(destination_views(graph));
}
BENCHMARK(BM_ProgramCyclesAnalyzed)->Unit(benchmark::kMillisecond);

// On the memo the cycle estimate filled, as the candidate screen runs it.
void BM_ProgramFootprintAnalyzed(benchmark::State& state) {
  const lg::TileGraph& graph = multicast_graph();
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  if (!zur_codegen::estimate::program::program_cycles_analyzed(graph, std::nullopt, analysis)) {
    state.SkipWithError("the cycle estimate failed");
    return;
  }
  for (auto _ : state) {
    auto footprint = zur_codegen::estimate::exchange_storage::program_footprint_analyzed(graph, analysis);
    if (!footprint) state.SkipWithError("the footprint failed");
    benchmark::DoNotOptimize(footprint);
  }
  state.counters["views"] = static_cast<double>(analysis.view_count());
  state.counters["copy_geometries"] = static_cast<double>(analysis.copy_count());
  state.counters["receive_rows"] = static_cast<double>(analysis.receive_rows_count());
}
BENCHMARK(BM_ProgramFootprintAnalyzed)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace tile_estimate_bench
