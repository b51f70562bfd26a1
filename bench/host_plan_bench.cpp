// The host transfer plan of a package on all 1,472 physical tiles: package
// assembly plans twice per candidate (to size the host-program region and
// again on the final placement). The program is the placed gemm-smoke
// program at 1,472 tiles with bindings made the way the tests make them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/host/plan.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tests/host_test_bindings.hpp"
#include "zur-common/error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace host_plan_bench {

namespace {

constexpr std::uint16_t kHostPlanTiles = 1472;

void BM_HostPlanGemmSmoke(benchmark::State& state) {
  const auto& placed = exchange_smoke::placed(exchange_smoke::Workload::Gemm, kHostPlanTiles);
  const auto physical = zur_codegen::package::z600_tile_order(kHostPlanTiles);
  const host_test::TestBindings bindings = host_test::test_bindings(placed.program, placed.placement, physical);
  const std::vector<std::vector<zur_codegen::memory::AddressRange>> ranges(
      kHostPlanTiles, {{zur_package::HOST_DATA_RANGE.start, zur_package::HOST_DATA_RANGE.end}});
  for (auto _ : state) {
    auto plan = zur_codegen::host::plan(bindings.weights, bindings.inputs, bindings.outputs, kHostPlanTiles,
                                        zur_package::CODE_BASE, ranges);
    ZUR_ASSERT(plan.has_value(), "the gemm-smoke host plan succeeds");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_HostPlanGemmSmoke)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace host_plan_bench
