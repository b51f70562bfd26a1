// The pool helpers sit under every per-tile and per-candidate loop of the
// compiler; keep their overhead over cheap items visible.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-common/once_cell.hpp"
#include "zur-common/parallel.hpp"

namespace parallel_bench {

namespace {

// A few shifts and one wrapping multiply cost next to nothing, so the pool's overhead dominates
// the timings. For indexes below 2^33 the first shift changes nothing, and 0 maps to 0.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  return x ^ (x >> 29);
}

void BM_ParallelMapCheapItems(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto out = zur_common::parallel_map(n, [](std::size_t i) { return mix(i); });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParallelMapCheapItems)->Arg(1472)->Arg(1 << 16);

void BM_ParallelMapFallible(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // The declared return type makes the callback fallible, which makes the whole map's result
    // fallible too. This callback has no error path, so the result is dereferenced unchecked.
    auto out = zur_common::parallel_map(n, [](std::size_t i) -> std::expected<std::uint64_t, int> { return mix(i); });
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParallelMapFallible)->Arg(1472)->Arg(1 << 16);

void BM_OnceCellReady(benchmark::State& state) {
  zur_common::OnceCell<std::uint64_t> cell;
  // Filling the cell before the loop keeps initialisation out of the timing, leaving only repeated
  // lookups of a ready value.
  cell.get_or_init([] { return std::uint64_t{7}; });
  for (auto _ : state) benchmark::DoNotOptimize(cell.get_or_init([] { return std::uint64_t{8}; }));
}
BENCHMARK(BM_OnceCellReady);

}  // namespace

}  // namespace parallel_bench
