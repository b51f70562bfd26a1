// The simulated device's F16 GEMM kernel: the arithmetic alone (decoding both
// operands from their storage orders, the blocked multiply, the output's
// order) and the whole call of a compiled entry on a tile (descriptor reads,
// the dispatch and worker agreement checks, memory reads and writes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zur-sim/device/natives/kernels/gemm.hpp"
#include "zur-sim/device/tests/kernel_gemm_fixture.hpp"

namespace kernel_gemm_bench {

namespace {

namespace kernels = zur_sim::device::natives::kernels;
namespace testing = zur_sim::device::testing;

std::vector<std::uint8_t> random_f16_bytes(std::size_t elements, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> eighths(-16, 16);
  std::vector<std::uint8_t> bytes(2 * elements);
  for (std::size_t i = 0; i < elements; ++i) {
    const std::uint16_t bits = testing::f16_bits(eighths(rng) / 8.0);
    bytes[2 * i] = static_cast<std::uint8_t>(bits);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return bytes;
}

// Arguments: rows, inner, columns, output group.
void BM_KernelGemmF16(benchmark::State& state) {
  const kernels::GemmShape shape{kernels::ElementType::F16, static_cast<std::uint32_t>(state.range(0)),
                                 static_cast<std::uint32_t>(state.range(1)), static_cast<std::uint32_t>(state.range(2)),
                                 static_cast<std::uint32_t>(state.range(3))};
  const auto left = random_f16_bytes(kernels::gemm_left_bytes(shape) / 2, 1);
  const auto right = random_f16_bytes(kernels::gemm_right_bytes(shape) / 2, 2);
  std::vector<std::uint8_t> output(*kernels::gemm_output_extent(shape));
  for (auto _ : state) {
    auto done = kernels::gemm(shape, left, right, output);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{shape.rows} * shape.inner * shape.columns);
}
BENCHMARK(BM_KernelGemmF16)
    ->Args({16, 64, 64, 0})
    ->Args({16, 64, 64, 16})
    ->Args({64, 64, 64, 0})
    ->Args({256, 64, 64, 0})
    ->Args({256, 256, 256, 64});

// One compute call of the gemm-smoke kernel's shape through its compiled entry.
void BM_KernelGemmEntryCall(benchmark::State& state) {
  using zur_codegen::mid::op::GemmKernelMode;
  const auto plan = testing::kernel_plan(
      testing::gemm_inventory(testing::Element::F16, false, 64, 64, 0, {{16, GemmKernelMode::Initialize}}));
  const std::string kernel = testing::gemm_symbol(plan, 16, GemmKernelMode::Initialize);
  testing::KernelTile tile(testing::link_kernels(plan.compilations));
  tile.put(0x68000, random_f16_bytes(16 * 64, 3));
  tile.put(0x70000, random_f16_bytes(64 * 64, 4));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tile.call(kernel, {0x60000, 0x68000, 0x70000}));
  }
  if (!tile.returned()) state.SkipWithError("the GEMM entry did not return");
}
BENCHMARK(BM_KernelGemmEntryCall);

}  // namespace

}  // namespace kernel_gemm_bench
