// The whole expansion benchmark of the two smoke workloads on 1,472 tiles:
// baseline planning with the unmemoised cost model, expansion with an
// ordinary or a disabled cache, the footprint estimate, the projection, the
// two table copies and the seven memory samples, as the test driver's
// "--benchmark-expansion" run does it. The stage times of the last iteration
// are reported as counters.
#include <benchmark/benchmark.h>

#include <utility>

#include "zur-codegen/package/benchmark/benchmark_mid_expansion.hpp"
#include "zur-codegen/tests/baseline_smoke_graphs.hpp"

namespace package_expansion_benchmark_bench {

namespace {

void run_expansion_benchmark(benchmark::State& state, const baseline_smoke::Workload& workload) {
  const bool use_cache = state.range(0) != 0;
  zur_codegen::package::benchmark::ExpansionBenchmark last;
  for (auto _ : state) {
    auto record = zur_codegen::package::benchmark::benchmark_mid_expansion(workload.graph, workload.config, use_cache);
    if (!record) {
      state.SkipWithError(record.error().message().c_str());
      return;
    }
    last = std::move(*record);
  }
  state.counters["planning_ms"] = last.planning_ms;
  state.counters["expand_ms"] = last.baseline.expand_ms;
  state.counters["footprint_ms"] = last.baseline.footprint_ms;
  state.counters["tile_lists_ms"] = last.baseline.tile_lists_ms;
}

void BM_BenchmarkMidExpansionGemm(benchmark::State& state) {
  static const baseline_smoke::Workload workload = baseline_smoke::gemm_smoke(1472);
  run_expansion_benchmark(state, workload);
}
BENCHMARK(BM_BenchmarkMidExpansionGemm)->ArgName("cache")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_BenchmarkMidExpansionMlp(benchmark::State& state) {
  static const baseline_smoke::Workload workload = baseline_smoke::mlp_smoke(1472);
  run_expansion_benchmark(state, workload);
}
BENCHMARK(BM_BenchmarkMidExpansionMlp)->ArgName("cache")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace package_expansion_benchmark_bench
