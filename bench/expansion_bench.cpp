// Tile expansion and projection of the two smoke workloads on 1,472 tiles:
// `expand_tiles_analyzed` then `lower_to_tiles` on a program planned once,
// with a fresh cache per iteration, one warm cache shared by all iterations,
// and a disabled cache. The copy and plan tables' statistics after the last
// iteration are reported as counters.
//   gemm: host input "left" [1, 1472, 64] in AMP-left order by the parameter
//         "right" [1, 64, 94208] block-major.
//   mlp:  host input "left" [1472, 64] through gemm -> gelu -> gemm -> gelu
//         with the parameters "right.0" and "right.1" [64, 64] block-major.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/tests/baseline_smoke_graphs.hpp"

namespace expansion_bench {

namespace {

using zur_codegen::graph::ComputeGraph;
using zur_codegen::low::expand::cache::ExpansionCache;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::PipelineConfig;

constexpr std::uint16_t kTiles = 1472;

enum class CacheUse { Fresh, WarmShared, Disabled };

std::optional<MidProgram> plan(const ComputeGraph& graph, const PipelineConfig& config) {
  const zur_codegen::estimate::cycles::MemoizedCostModel<zur_codegen::estimate::cycles::Zur21CostModel> model(kTiles);
  auto program = zur_codegen::mid::lower_baseline(graph, config, model);
  if (!program) return std::nullopt;
  return std::move(*program);
}

std::shared_ptr<ExpansionCache> make_cache(CacheUse use) {
  if (use == CacheUse::Disabled) return std::make_shared<ExpansionCache>(ExpansionCache::disabled());
  return std::make_shared<ExpansionCache>();
}

bool expand_and_project(const MidProgram& program, std::shared_ptr<ExpansionCache> cache) {
  zur_codegen::estimate::geometry::GeometryAnalysis analysis;
  auto graph = zur_codegen::low::expand::expand_tiles_analyzed(program, false, std::move(cache), analysis);
  if (!graph) return false;
  auto low = zur_codegen::low::lower_to_tiles(std::move(*graph), false);
  benchmark::DoNotOptimize(low);
  return true;
}

void run(benchmark::State& state, const ComputeGraph& graph, const PipelineConfig& config) {
  const auto program = plan(graph, config);
  if (!program) {
    state.SkipWithError("planning failed");
    return;
  }
  const auto use = static_cast<CacheUse>(state.range(0));
  std::shared_ptr<ExpansionCache> shared = make_cache(use);
  if (use == CacheUse::WarmShared && !expand_and_project(*program, shared)) {
    state.SkipWithError("expansion failed");
    return;
  }
  std::shared_ptr<ExpansionCache> last = shared;
  for (auto _ : state) {
    std::shared_ptr<ExpansionCache> cache = use == CacheUse::WarmShared ? shared : make_cache(use);
    last = cache;
    if (!expand_and_project(*program, std::move(cache))) {
      state.SkipWithError("expansion failed");
      return;
    }
  }
  const auto copies = last->stats();
  const auto plans = last->plan_stats();
  state.counters["copy_entries"] = static_cast<double>(copies.entries);
  state.counters["copy_hits"] = static_cast<double>(copies.hits);
  state.counters["copy_misses"] = static_cast<double>(copies.misses);
  state.counters["plan_entries"] = static_cast<double>(plans.entries);
  state.counters["plan_hits"] = static_cast<double>(plans.hits);
  state.counters["plan_misses"] = static_cast<double>(plans.misses);
}

void BM_ExpandGemmSmoke(benchmark::State& state) {
  const auto workload = baseline_smoke::gemm_smoke(kTiles);
  run(state, workload.graph, workload.config);
}

void BM_ExpandMlpSmoke(benchmark::State& state) {
  const auto workload = baseline_smoke::mlp_smoke(kTiles);
  run(state, workload.graph, workload.config);
}

// Argument: 0 fresh cache, 1 warm shared cache, 2 disabled cache.
BENCHMARK(BM_ExpandGemmSmoke)->ArgName("cache")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandMlpSmoke)->ArgName("cache")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace expansion_bench
