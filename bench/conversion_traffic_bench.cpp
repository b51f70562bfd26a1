// The largest conversion the planner prices on the full 1,472-tile topology:
// an F16 [1472, 1472] tensor moved from one row per tile to one column per
// tile, so every destination shard is assembled from a piece of every source
// shard (1,472 × 1,472 pieces). Measured as the bare traffic and as the
// direct-retile price the planner asks for.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "zur-codegen/estimate/cycles/conversion_traffic.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/layout/layout.hpp"

namespace conversion_traffic_bench {

namespace {

namespace layout = zur_codegen::mid::layout;
using zur_codegen::graph::TensorShape;

constexpr std::uint16_t kTiles = 1472;

// Dimension `dimension` cut into one partition per tile, the other whole.
layout::Layout one_slice_per_tile(std::uint16_t dimension) {
  const layout::AxisTiling cut{.axis = layout::TensorAxis{layout::TensorAxis::FromStart{dimension}},
                               .partitions = kTiles,
                               .padding_groups = 1,
                               .block_size = 1,
                               .padding_multiple = 1,
                               .shard_padding_multiple = 1,
                               .padding = layout::Padding::Reject,
                               .tile_stride = std::nullopt};
  return layout::Layout{.order = layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                        .tiling = layout::TensorTiling{.tile_count = kTiles, .replicas = 1, .axes = {cut}},
                        .memory_class = layout::MemoryClass::Zur21Standard};
}

const TensorShape kShape{kTiles, kTiles};
const layout::Precision kF16{layout::Precision::F16{}};

void BM_ConversionTrafficRowsToColumns(benchmark::State& state) {
  const layout::Layout rows = one_slice_per_tile(0);
  const layout::Layout columns = one_slice_per_tile(1);
  for (auto _ : state) {
    auto traffic = zur_codegen::estimate::cycles::conversion_traffic(kShape, kF16, rows, columns);
    if (!traffic) state.SkipWithError("no traffic");
    benchmark::DoNotOptimize(traffic);
  }
}
BENCHMARK(BM_ConversionTrafficRowsToColumns)->Unit(benchmark::kMillisecond);

void BM_RearrangementCostRowsToColumns(benchmark::State& state) {
  const layout::Layout rows = one_slice_per_tile(0);
  const layout::Layout columns = one_slice_per_tile(1);
  const zur_codegen::estimate::cycles::Zur21CostModel model;
  for (auto _ : state) {
    auto cost = model.rearrangement_cost(kShape, kF16, zur_codegen::mid::op::ConversionStrategy::DirectRetile, rows,
                                         columns);
    benchmark::DoNotOptimize(cost);
  }
}
BENCHMARK(BM_RearrangementCostRowsToColumns)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace conversion_traffic_bench
