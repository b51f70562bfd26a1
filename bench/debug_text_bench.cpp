// Debug text is on every log and identity path; keep its cost visible.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <vector>

#include "zur-common/debug.hpp"

namespace debug_text_bench {

namespace {

void BM_DebugTextNested(benchmark::State& state) {
  std::map<int, std::optional<std::vector<double>>> value;
  for (int i = 0; i < 64; ++i) value[i] = std::vector<double>{0.125 * i, 1.0, 3.5};
  for (auto _ : state) benchmark::DoNotOptimize(zur_common::debug_string(value));
}
BENCHMARK(BM_DebugTextNested);

}  // namespace

}  // namespace debug_text_bench
