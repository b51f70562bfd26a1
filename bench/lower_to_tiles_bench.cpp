// Projection of a tile graph onto the 1,472 tiles of the Z600 with
// diagnostic checkpoints. The synthetic graph stands for a program of 240
// operations: waves of one GELU run per tile, exchange phases and waves of
// one on-tile copy per tile in turn, a checkpoint after every wave of runs,
// and one repeat (a binding per tile) whose body holds twelve more waves and
// phases; about 234,000 graph operations in all.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"

namespace lower_to_tiles_bench {

namespace {

namespace lg = zur_codegen::low::graph;
namespace layout = zur_codegen::mid::layout;

constexpr std::uint16_t kTiles = 1472;

// The regions hold only indices, while the runs, phases and copies themselves sit in flat tables
// of `graph_` that `run`, `phase` and `copy` append to. The constructor has to create the values
// first, because those helpers compute value ids from the tile number instead of looking them up.
// `build` moves the graph out, so an instance yields one graph.
class SyntheticGraph {
 public:
  SyntheticGraph() {
    graph_.tile_count = kTiles;
    const layout::TensorType type{
        zur_codegen::graph::TensorShape{kTiles, 64},
        layout::TensorFormat{layout::Precision{layout::Precision::F16{}},
                             layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                            layout::TensorTiling{kTiles, 1, {}}, layout::MemoryClass::Zur21Standard}}};
    // A value's id is its index in the table. The first pass gives tile t the id t and the second
    // gives it 1472 + t, so tile 5 owns values 5 and 1477.
    for (std::uint32_t value = 0; value < 2; ++value) {
      for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
        const lg::BlockValueId id{static_cast<std::uint32_t>(graph_.values.size())};
        graph_.values.push_back(lg::BlockValue{type, {{0, tile, tile + 1u, tile + 1u}, {1, 0, 64, 64}},
                                               {lg::ShardDefinition::Staging{}}, id, tile});
      }
    }
    // All runs share this one description through a pointer, so a run adds no metadata of its own.
    lg::KernelRunMetadata gelu;
    gelu.kernel = zur_codegen::mid::op::TileKernelSpec{zur_codegen::mid::op::TileKernelSpec::Gelu{}};
    metadata_ = std::make_shared<const lg::KernelRunMetadata>(std::move(gelu));
  }

  // Appends `count` operations to `region`, cycling through run waves, phases and copy waves.
  void fill(lg::BlockRegion& region, int count, bool checkpoints) {
    for (int i = 0; i < count; ++i) {
      // A count of 120 gives 40 run waves, 40 phases and 40 copy waves; 119 stops one short and
      // gives 39 copy waves.
      switch (i % 3) {
        case 0:
          for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
            region.operations.push_back({lg::BlockOperation::Kernel{tile, run(tile)}});
          }
          if (checkpoints) {
            // Run waves come at i = 0, 3, 6, 9, so the low bit alternates 0, 1, 0, 1 from one
            // checkpoint to the next.
            region.operations.push_back(
                {lg::BlockOperation::Checkpoint{static_cast<std::uint8_t>(i & 1), {static_cast<std::uint32_t>(i)}}});
          }
          break;
        case 1:
          region.operations.push_back({lg::BlockOperation::Exchange{phase()}});
          break;
        default:
          for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
            region.operations.push_back({lg::BlockOperation::Copy{tile, copy(tile)}});
          }
      }
    }
  }

  std::shared_ptr<const lg::TileGraph> build() {
    // This fill appends 117,840 operations: 58,880 runs, 40 checkpoints, 40 phases and 58,880
    // copies. The last fill adds 116,368, and the repeat between them counts as one.
    fill(graph_.body, 120, true);
    lg::BlockRepeat repeat;
    repeat.count = 4;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const lg::BlockValueId shard{tile};
      repeat.bindings.push_back(lg::BlockRepeatBinding{{{shard, shard, shard, shard}}, {}, {}, tile});
    }
    // The body's work goes into the same tables as the top level's, so its first run has index
    // 58,880, right after the 40 waves of the first fill.
    fill(repeat.body, 12, false);
    graph_.body.operations.push_back({lg::BlockOperation::Repeat{std::move(repeat)}});
    fill(graph_.body, 119, true);
    return std::make_shared<const lg::TileGraph>(std::move(graph_));
  }

 private:
  std::uint32_t run(std::uint16_t tile) {
    lg::KernelRun run;
    run.metadata = metadata_;
    run.operands = {lg::KernelOperand{{lg::ShardView{lg::BlockValueId{tile}, {}}}}};
    run.output = lg::ShardView{lg::BlockValueId{kTiles + tile * 1u}, {}};
    graph_.kernel_runs.push_back(std::move(run));
    return static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1);
  }
  lg::ExchangePhaseId phase() {
    const lg::ExchangePhaseId id{static_cast<std::uint32_t>(graph_.exchange_phases.size())};
    graph_.exchange_phases.push_back(lg::ExchangePhase{{}, {}, id});
    return id;
  }
  lg::LocalCopyId copy(std::uint16_t tile) {
    // The 128 bytes are a tile's whole row: 64 F16 elements of 2 bytes each.
    graph_.copies.push_back(zur_codegen::low::copy::CopyOperation<lg::BlockValueId>{
        lg::BlockValueId{kTiles + tile * 1u}, 0, lg::BlockValueId{tile}, 0, 128, {}});
    return lg::LocalCopyId{static_cast<std::uint32_t>(graph_.copies.size() - 1)};
  }

  lg::TileGraph graph_;
  std::shared_ptr<const lg::KernelRunMetadata> metadata_;
};

void BM_LowerToTiles(benchmark::State& state) {
  const std::shared_ptr<const lg::TileGraph> graph = SyntheticGraph().build();
  for (auto _ : state) {
    auto program = zur_codegen::low::lower_to_tiles(graph, true);
    benchmark::DoNotOptimize(program);
  }
  // Only the top level is counted, 234,209 operations; what the repeat's body holds is left out.
  state.counters["graph_operations"] = static_cast<double>(graph->body.operations.size());
}
BENCHMARK(BM_LowerToTiles)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace lower_to_tiles_bench
