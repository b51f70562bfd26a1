// The critical-neighbourhood repair order on the synthetic dense phase of the
// 1,472-tile Z600 device, starting from its greedy list schedule: the order
// alone in broader and in local repair, and one whole repair iteration as
// the schedule optimiser runs it (broader order, local when the broader one
// runs out of budget, then placing the order).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/exchange_dense_phase.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/order/critical_neighborhood_order.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_repair_order_bench {

namespace {

using zur_codegen::exchange::MaterializedSchedule;
using zur_codegen::exchange::SchedulingProblem;
using zur_codegen::exchange::order::critical_neighborhood_order;

struct RepairStart {
  zur_exchange::Topology topology = zur_exchange::Topology::z600();
  SchedulingProblem problem{exchange_bench::dense_phase().transfers, exchange_bench::kDenseTiles};
  std::optional<MaterializedSchedule> greedy;
};

const RepairStart& repair_start() {
  static const RepairStart start = [] {
    RepairStart s;
    const auto& phase = exchange_bench::dense_phase();
    auto greedy = zur_codegen::exchange::materialize_greedy_schedule_with_priority(
        s.topology, s.problem, phase.receive_bases, phase.receive_counts, 0);
    if (greedy) s.greedy = std::move(*greedy);
    return s;
  }();
  return start;
}

void BM_RepairOrderDense(benchmark::State& state) {
  const RepairStart& start = repair_start();
  if (!start.greedy) {
    state.SkipWithError("the greedy schedule failed");
    return;
  }
  const bool local = state.range(0) != 0;
  bool ordered = false;
  for (auto _ : state) {
    const auto order = critical_neighborhood_order(start.problem, *start.greedy, local);
    ordered = order.has_value();
    benchmark::DoNotOptimize(order);
  }
  state.SetLabel(std::string(local ? "local" : "broader") + ", " + std::to_string(start.problem.transfers.size()) +
                 " transfers, " + (ordered ? "ordered" : "budget exhausted"));
}
BENCHMARK(BM_RepairOrderDense)->ArgName("local")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RepairIterationDense(benchmark::State& state) {
  const RepairStart& start = repair_start();
  if (!start.greedy) {
    state.SkipWithError("the greedy schedule failed");
    return;
  }
  const auto& phase = exchange_bench::dense_phase();
  std::string outcome;
  for (auto _ : state) {
    auto order = critical_neighborhood_order(start.problem, *start.greedy, false);
    if (!order) order = critical_neighborhood_order(start.problem, *start.greedy, true);
    const auto placed = zur_codegen::exchange::materialize_schedule_order(
        start.topology, start.problem, phase.receive_bases, phase.receive_counts, *order, false);
    // The optimiser drops a candidate that does not place; its cost counts
    // all the same.
    outcome = placed ? "repaired horizon " + std::to_string(placed->horizon) : "refused: " + placed.error().message();
    benchmark::DoNotOptimize(placed);
  }
  state.SetLabel("greedy horizon " + std::to_string(start.greedy->horizon) + ", " + outcome);
}
BENCHMARK(BM_RepairIterationDense)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace exchange_repair_order_bench
