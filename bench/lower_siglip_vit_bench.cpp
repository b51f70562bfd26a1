// Planning the SigLIP ViT encoder layer at 1,472 tiles with the program's
// default options: the incumbent's lowering, which every build of the layer
// waits for, and which each step of the plan search repeats for every
// candidate it proposes. A fresh memoizing model per iteration keeps every
// pricing in the figure, as in a build's first lowering.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "quorvel/arguments.hpp"
#include "quorvel/compiler_configuration.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"

namespace lower_siglip_vit_bench {

namespace {

namespace fs = std::filesystem;

void BM_LowerBaselineSiglipVit(benchmark::State& state) {
  quorvel::Arguments arguments;
  arguments.sdk = fs::path(ZUR_BENCH_BINARY_DIR) / "sdk";
  arguments.workload = quorvel::Workload::SiglipVitBenchmark;
  arguments.tiles = 1472;
  arguments.runtime_source = fs::path(ZUR_HAND_PACKAGE_SOURCE_DIR) / "device/static_runtime.S";
  const auto values = quorvel::derive_startup_values(arguments);
  if (!values) {
    state.SkipWithError(values.error().message.c_str());
    return;
  }
  const auto configured = quorvel::configure_compiler(arguments, *values, quorvel::ConfigurationSteps());
  if (!configured) {
    state.SkipWithError(configured.error().message.c_str());
    return;
  }
  const auto& pipeline = configured->package.pipeline;
  for (auto _ : state) {
    const zur_codegen::estimate::cycles::MemoizedCostModel<zur_codegen::estimate::cycles::Zur21CostModel> model(
        pipeline.tile_count);
    auto baseline = zur_codegen::mid::baseline::lower(configured->graph, pipeline, model, {});
    if (!baseline) state.SkipWithError("lowering failed");
    benchmark::DoNotOptimize(baseline);
  }
}
BENCHMARK(BM_LowerBaselineSiglipVit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace lower_siglip_vit_bench
