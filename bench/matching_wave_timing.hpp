// The timing loop both exchange benches use for matching-wave orders, so the
// two figures measure exactly the same call.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <span>
#include <string>

#include "zur-codegen/exchange/order/point_to_point_matching_wave_order.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"

namespace exchange_bench {

inline void time_matching_waves(benchmark::State& state, const zur_codegen::exchange::SchedulingProblem& problem,
                                const auto& greedy_order, std::size_t transfers) {
  std::size_t waves = 0;
  for (auto _ : state) {
    const auto order = zur_codegen::exchange::order::point_to_point_matching_waves(problem, greedy_order);
    if (!order) {
      state.SkipWithError("no matching-wave order");
      return;
    }
    waves = order->size();
    benchmark::DoNotOptimize(order->data());
  }
  state.SetLabel(std::to_string(transfers) + " transfers, " + std::to_string(waves) + " waves");
}

}  // namespace exchange_bench
