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

#include "zur-codegen/tests/baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"

namespace lower_bench {

namespace {

using zur_codegen::graph::ComputeGraph;
using zur_codegen::mid::PipelineConfig;

constexpr std::uint16_t kTiles = 1472;

void run(benchmark::State& state, const ComputeGraph& graph, const PipelineConfig& config) {
  for (auto _ : state) {
    const zur_codegen::estimate::cycles::MemoizedCostModel<zur_codegen::estimate::cycles::Zur21CostModel> model(kTiles);
    auto program = zur_codegen::mid::lower_baseline(graph, config, model);
    if (!program) state.SkipWithError("lowering failed");
    benchmark::DoNotOptimize(program);
  }
}

void BM_LowerBaselineGemmSmoke(benchmark::State& state) {
  const auto workload = baseline_smoke::gemm_smoke(kTiles);
  run(state, workload.graph, workload.config);
}
BENCHMARK(BM_LowerBaselineGemmSmoke)->Unit(benchmark::kMillisecond);

void BM_LowerBaselineMlpSmoke(benchmark::State& state) {
  const auto workload = baseline_smoke::mlp_smoke(kTiles);
  run(state, workload.graph, workload.config);
}
BENCHMARK(BM_LowerBaselineMlpSmoke)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace lower_bench
