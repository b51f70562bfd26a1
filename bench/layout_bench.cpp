// Layouts are built and resolved for every candidate plan, conversion and
// estimate; keep the cost of the gemm-smoke layouts on the full 1,472-tile
// topology visible: the AMP-left "left" [1, tiles, 64] and the block-major
// "right" [1, 64, 64 × tiles].
#include <benchmark/benchmark.h>

#include <cstdint>

#include "zur-codegen/mid/layout/layout.hpp"

namespace layout_bench {

namespace {

using zur_codegen::graph::TensorShape;
using zur_codegen::mid::layout::Layout;

constexpr std::uint16_t kTiles = 1472;

struct Operand {
  Layout layout;
  TensorShape shape;
};

// Argument 0 is "left", 1 is "right".
Operand gemm_smoke_operand(std::int64_t which) {
  if (which == 0) return {Layout::amp_left(64, kTiles), TensorShape{1, kTiles, 64}};
  return {Layout::block_major_matrix(64, kTiles), TensorShape{1, 64, 64u * kTiles}};
}

void name_operand(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "left" : "right"); }

// The factory call and the resolution, as the planner does for every candidate.
void BM_GemmSmokeResolve(benchmark::State& state) {
  const TensorShape shape = gemm_smoke_operand(state.range(0)).shape;
  for (auto _ : state) {
    const Layout layout =
        state.range(0) == 0 ? Layout::amp_left(64, kTiles) : Layout::block_major_matrix(64, kTiles);
    auto resolved = layout.resolve(shape);
    if (!resolved) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(resolved);
  }
  name_operand(state);
}
BENCHMARK(BM_GemmSmokeResolve)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Every tile's shard extents, as the tile expansion lists them.
void BM_GemmSmokeShardExtents(benchmark::State& state) {
  const Operand operand = gemm_smoke_operand(state.range(0));
  for (auto _ : state) {
    auto tiles = operand.layout.shard_extents(operand.shape);
    if (!tiles) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(tiles);
  }
  state.SetItemsProcessed(state.iterations() * kTiles);
  name_operand(state);
}
BENCHMARK(BM_GemmSmokeShardExtents)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The allocation-free per-tile query over a resolved layout.
void BM_GemmSmokeTileElements(benchmark::State& state) {
  const Operand operand = gemm_smoke_operand(state.range(0));
  auto resolved = operand.layout.resolve(operand.shape);
  if (!resolved) {
    state.SkipWithError("resolution failed");
    return;
  }
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) total += resolved->tile_elements(tile);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kTiles);
  name_operand(state);
}
BENCHMARK(BM_GemmSmokeTileElements)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace layout_bench
