// Whole package builds of the smoke graphs for the full Z600, with the
// stand-in SDK: without search steps and with the default eight, and without
// search steps with cycle profiling instrumented. Reports wall time and the
// peak resident memory of each run (the high-water mark is reset before it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "zur-codegen/tests/baseline_smoke_graphs.hpp"
#include "zur-codegen/package/build_package.hpp"

namespace package_build_bench {

namespace {

using namespace zur_codegen;

void reset_peak_resident_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// VmHWM in bytes, 0 when unreadable.
double peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0;
}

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
  double peak = 0;
  for (auto _ : state) {
    reset_peak_resident_memory();
    auto built = package::build_package(workload.graph, config);
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(built->application.tiles.size());
    peak = std::max(peak, peak_resident_bytes());
  }
  state.counters["peak_resident_bytes"] = peak;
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
