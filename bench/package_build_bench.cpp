// Whole package builds of the smoke graphs for the full Z600, with the
// stand-in SDK: without search steps and with the default eight, and without
// search steps with cycle profiling instrumented. Reports wall time, the
// process's lifetime peak resident memory after each run and how far the run
// raised it: the peak is never restarted, so a run that stays under an
// earlier one's peak raises it by nothing (run one benchmark per process,
// `--benchmark_filter`, for each run's own peak).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "zur-codegen/tests/baseline_smoke_graphs.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-common/process_memory.hpp"

namespace package_build_bench {

namespace {

using namespace zur_codegen;

// The process's lifetime peak resident size in bytes, 0 when unreadable.
std::uint64_t peak_resident_bytes() { return zur_common::read_process_memory().peak_resident.value_or(0); }

package::PackageConfig bench_config(const baseline_smoke::Workload& workload, std::uint64_t steps, bool profiling) {
  const std::filesystem::path source = ZUR_HAND_PACKAGE_SOURCE_DIR;
  mid::PipelineConfig pipeline = workload.config;
  pipeline.optimization_steps = steps;
  pipeline.profiling = profiling;
  return package::PackageConfig{.toolchain = zur_elf::Toolchain::from_sdk(std::filesystem::path(ZUR_BENCH_BINARY_DIR) / "sdk"),
                                .runtime_source = source / "device/static_runtime.S",
                                .runtime_directory = source / "device",
                                .pipeline = std::move(pipeline),
                                .tile_mapping = std::nullopt,
                                .run_invocations = 1};
}

void BM_BuildPackage(benchmark::State& state, bool gemm, std::uint64_t steps, bool profiling) {
  const baseline_smoke::Workload workload = gemm ? baseline_smoke::gemm_smoke(1472) : baseline_smoke::mlp_smoke(1472);
  const package::PackageConfig config = bench_config(workload, steps, profiling);
  const std::uint64_t peak_before = peak_resident_bytes();
  for (auto _ : state) {
    auto built = package::build_package(workload.graph, config);
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(built->application.tiles.size());
  }
  // The reader's peak only rises, so the reading after bounds every
  // iteration's and the difference is what the runs added.
  const std::uint64_t peak_after = peak_resident_bytes();
  state.counters["peak_resident_bytes"] = static_cast<double>(peak_after);
  state.counters["peak_rise_bytes"] = static_cast<double>(peak_after > peak_before ? peak_after - peak_before : 0);
}

BENCHMARK_CAPTURE(BM_BuildPackage, mlp_smoke_1472_steps_0, false, 0, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_BuildPackage, mlp_smoke_1472_steps_8, false, 8, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_BuildPackage, mlp_smoke_1472_steps_0_profiled, false, 0, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_BuildPackage, gemm_smoke_1472_steps_0, true, 0, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

}  // namespace package_build_bench
