// The planner builds a configuration, with its operator catalogue, for every
// build and compares catalogues against the default one before widening
// them; keep the cost of the full 1,472-tile catalogue visible.
#include <benchmark/benchmark.h>

#include <string>

#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-common/debug.hpp"

namespace pipeline_config_bench {

namespace {

using zur_codegen::mid::PipelineConfig;

void BM_PipelineConfigNew(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    PipelineConfig config(tiles);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_PipelineConfigNew)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

// The test the planner applies before widening the catalogue: element-wise
// equality with the default catalogue of the tile count.
void BM_DefaultCatalogueComparison(benchmark::State& state) {
  const PipelineConfig config(1472);
  const auto fresh = zur_codegen::mid::catalogue::default_operator_candidates(1472);
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.operator_candidates == fresh);
  }
}
BENCHMARK(BM_DefaultCatalogueComparison)->Unit(benchmark::kMicrosecond);

// The configuration's debug text is the identity of a stored search state.
void BM_PipelineConfigDebugText(benchmark::State& state) {
  const PipelineConfig config(1472);
  for (auto _ : state) {
    std::string text = zur_common::debug_string(config);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PipelineConfigDebugText)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace pipeline_config_bench
