// The exchange scheduler on a synthetic dense phase of the 1,472-tile Z600
// device: building the scheduling problem (memory dependencies and loads),
// and the problem plus the greedy list schedule (priority 0, deferred
// validation, then the encoding check).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/exchange_dense_phase.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-exchange/topology.hpp"

namespace {

using namespace zur_codegen::exchange;

using exchange_bench::dense_phase;
using exchange_bench::DensePhase;

constexpr std::uint16_t kTiles = exchange_bench::kDenseTiles;

void BM_SchedulingProblemDense(benchmark::State& state) {
  const DensePhase& phase = dense_phase();
  for (auto _ : state) {
    SchedulingProblem problem(phase.transfers, kTiles);
    benchmark::DoNotOptimize(problem.successors.data());
  }
  state.SetLabel(std::to_string(phase.transfers.size()) + " transfers");
}
BENCHMARK(BM_SchedulingProblemDense)->Unit(benchmark::kMillisecond);

void BM_GreedyScheduleDense(benchmark::State& state) {
  const DensePhase& phase = dense_phase();
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    SchedulingProblem problem(phase.transfers, kTiles);
    auto schedule =
        materialize_greedy_schedule_with_priority(topology, problem, phase.receive_bases, phase.receive_counts, 0);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    horizon = schedule->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  state.SetLabel(std::to_string(phase.transfers.size()) + " transfers, horizon " + std::to_string(horizon));
}
BENCHMARK(BM_GreedyScheduleDense)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
