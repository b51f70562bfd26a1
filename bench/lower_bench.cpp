// The plain baseline lowering of the two smoke workloads on 1,472 tiles:
// candidate search, pricing, plan application, implementation resolution
// and the whole-program analysis. A fresh memoizing model per iteration
// keeps every pricing in the figure.
//   gemm: host input "left" [1, 1472, 64] in AMP-left order by the parameter
//         "right" [1, 64, 94208] block-major.
//   mlp:  host input "left" [1472, 64] through gemm -> gelu -> gemm -> gelu
//         with the parameters "right.0" and "right.1" [64, 64] block-major.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"

namespace {

namespace layout = zur_codegen::mid::layout;
using zur_codegen::graph::ComputeGraph;
using zur_codegen::graph::TensorShape;
using zur_codegen::mid::PipelineConfig;

constexpr std::uint16_t kTiles = 1472;

layout::TensorFormat f16(layout::Layout l) {
  return layout::TensorFormat{layout::Precision{layout::Precision::F16{}}, std::move(l)};
}

void run(benchmark::State& state, const ComputeGraph& graph, const PipelineConfig& config) {
  for (auto _ : state) {
    const zur_codegen::estimate::cycles::MemoizedCostModel<zur_codegen::estimate::cycles::Zur21CostModel> model(kTiles);
    auto program = zur_codegen::mid::lower_baseline(graph, config, model);
    if (!program) state.SkipWithError("lowering failed");
    benchmark::DoNotOptimize(program);
  }
}

void BM_LowerBaselineGemmSmoke(benchmark::State& state) {
  ComputeGraph graph;
  const auto left = *graph.host_input("left", TensorShape{1, kTiles, 64});
  const auto right = *graph.parameter("right", TensorShape{1, 64, 64u * kTiles});
  (void)graph.set_outputs({*graph.gemm(left, right)});
  const auto config = PipelineConfig(kTiles)
                          .with_input(left, f16(layout::Layout::amp_left(64, kTiles)))
                          .with_input(right, f16(layout::Layout::block_major_matrix(64, kTiles)));
  run(state, graph, config);
}
BENCHMARK(BM_LowerBaselineGemmSmoke)->Unit(benchmark::kMillisecond);

void BM_LowerBaselineMlpSmoke(benchmark::State& state) {
  ComputeGraph graph;
  const auto left = *graph.host_input("left", TensorShape{kTiles, 64});
  const auto right0 = *graph.parameter("right.0", TensorShape{64, 64});
  const auto right1 = *graph.parameter("right.1", TensorShape{64, 64});
  const auto hidden = *graph.gelu(*graph.gemm(left, right0));
  (void)graph.set_outputs({*graph.gelu(*graph.gemm(hidden, right1))});
  const auto config = PipelineConfig(kTiles)
                          .with_input(left, f16(layout::Layout::amp_left(64, kTiles)))
                          .with_input(right0, f16(layout::Layout::block_major_matrix(64, kTiles)))
                          .with_input(right1, f16(layout::Layout::block_major_matrix(64, kTiles)));
  run(state, graph, config);
}
BENCHMARK(BM_LowerBaselineMlpSmoke)->Unit(benchmark::kMillisecond);

}  // namespace
