// The exchange scheduler on two phases of the 1,472-tile Z600 device: a
// synthetic dense phase, and the largest exchange phase of the placed
// gemm-smoke program. Measured: preparing the gemm-smoke phase's transfers,
// building the scheduling problem (memory dependencies and loads), and the
// problem plus the greedy list schedule (priority 0, deferred validation,
// then the encoding check); and one greedy run alone on synthetic
// all-to-all phases of the same shape as gemm-smoke's output phase, with
// stale keys refreshed at the top or by tile, and their matching-wave order.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/exchange_dense_phase.hpp"
#include "bench/matching_wave_timing.hpp"
#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/exchange/transfer_scheduler.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_schedule_bench {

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

// Four independent all-to-all exchanges of `size` tiles, one 128-word
// transfer per ordered pair: tile s sends its block d to d's block s.
DensePhase all_to_all_phase(std::uint16_t size) {
  DensePhase p;
  for (std::uint16_t g = 0; g < 4; ++g) {
    for (std::uint16_t s = 0; s < size; ++s) {
      for (std::uint16_t d = 0; d < size; ++d) {
        if (s == d) continue;
        PendingTransfer t;
        t.source_tile = static_cast<std::uint16_t>(g * size + s);
        t.source_addresses = {0x40000 + 0x200u * d};
        t.words = 128;
        t.destinations = {{static_cast<std::uint16_t>(g * size + d), 0x80000 + 0x200u * s}};
        t.refresh_source_elements();
        p.transfers.push_back(std::move(t));
      }
    }
  }
  exchange_bench::count_receives(p, static_cast<std::uint16_t>(4 * size));
  return p;
}

// Arguments: tiles per exchange; 0 to refresh at the top, 1 by tile; and 1
// to validate every placement incrementally, as the run beside the deferred
// one does.
void BM_GreedyRunAllToAll(benchmark::State& state) {
  const auto size = static_cast<std::uint16_t>(state.range(0));
  const KeyRefresh key_refresh = state.range(1) == 0 ? KeyRefresh::AtTop : KeyRefresh::ByTile;
  const bool incremental = state.range(2) == 1;
  const DensePhase phase = all_to_all_phase(size);
  const auto tiles = static_cast<std::uint16_t>(4 * size);
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  const SchedulingProblem problem(phase.transfers, tiles);
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    auto schedule = materialize_greedy_schedule_refreshed(topology, problem, phase.receive_bases,
                                                          phase.receive_counts, 0, incremental, key_refresh);
    if (!schedule || !*schedule) {
      state.SkipWithError(schedule ? "refreshing by tile gave up" : schedule.error().message().c_str());
      return;
    }
    horizon = (*schedule)->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  state.SetLabel(std::to_string(phase.transfers.size()) + " transfers, horizon " + std::to_string(horizon));
}
BENCHMARK(BM_GreedyRunAllToAll)
    ->ArgsProduct({{64, 128}, {0, 1}, {0}})
    ->Args({128, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The matching-wave order of the same all-to-all phases from their greedy
// order (refreshed by tile): one wave per round of the exchange.
void BM_MatchingWavesAllToAll(benchmark::State& state) {
  const auto size = static_cast<std::uint16_t>(state.range(0));
  const DensePhase phase = all_to_all_phase(size);
  const auto tiles = static_cast<std::uint16_t>(4 * size);
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  const SchedulingProblem problem(phase.transfers, tiles);
  const auto greedy = materialize_greedy_schedule_refreshed(topology, problem, phase.receive_bases,
                                                            phase.receive_counts, 0, false, KeyRefresh::ByTile);
  if (!greedy || !*greedy) {
    state.SkipWithError("no greedy schedule");
    return;
  }
  exchange_bench::time_matching_waves(state, problem, (*greedy)->order, phase.transfers.size());
}
BENCHMARK(BM_MatchingWavesAllToAll)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

// The placed gemm-smoke program at 1,472 tiles and its exchange phase with
// the most prepared transfers (the first of equals), with the phase's
// transfers and receive configuration.
struct GemmSmokePhase {
  const exchange_smoke::PlacedProgram* placed = nullptr;
  RepeatInputs inputs;
  const zur_codegen::low::graph::ExchangePhase* phase = nullptr;
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receives;
};

const GemmSmokePhase& gemm_smoke_phase() {
  static const GemmSmokePhase phase = [] {
    GemmSmokePhase p;
    p.placed = &exchange_smoke::placed(exchange_smoke::Workload::Gemm, kTiles);
    auto inputs = repeat_inputs(p.placed->program.repeat_runs);
    ZUR_ASSERT(inputs.has_value(), "the gemm-smoke repeat inputs are consistent");
    p.inputs = std::move(*inputs);
    for (const auto& candidate : p.placed->program.graph->exchange_phases) {
      auto transfers = prepare_phase(p.placed->program, p.placed->placement, candidate, p.inputs);
      ZUR_ASSERT(transfers.has_value(), "every gemm-smoke phase prepares");
      if (p.phase != nullptr && transfers->size() <= p.transfers.size()) continue;
      p.phase = &candidate;
      p.transfers = std::move(*transfers);
    }
    ZUR_ASSERT(p.phase != nullptr, "gemm-smoke has an exchange phase");
    auto receives = receive_configuration(p.transfers, kTiles);
    ZUR_ASSERT(receives.has_value(), "the gemm-smoke destinations lie inside the device");
    p.receives = std::move(*receives);
    return p;
  }();
  return phase;
}

std::string gemm_smoke_label(const GemmSmokePhase& p) {
  return "phase " + std::to_string(p.phase->id.index) + ", " + std::to_string(p.phase->exchanges.size()) +
         " exchanges, " + std::to_string(p.transfers.size()) + " transfers";
}

void BM_PreparePhaseGemmSmoke(benchmark::State& state) {
  const GemmSmokePhase& p = gemm_smoke_phase();
  for (auto _ : state) {
    auto transfers = prepare_phase(p.placed->program, p.placed->placement, *p.phase, p.inputs);
    if (!transfers) {
      state.SkipWithError(transfers.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(transfers->data());
  }
  state.SetLabel(gemm_smoke_label(p));
}
BENCHMARK(BM_PreparePhaseGemmSmoke)->Unit(benchmark::kMillisecond);

void BM_SchedulingProblemGemmSmoke(benchmark::State& state) {
  const GemmSmokePhase& p = gemm_smoke_phase();
  for (auto _ : state) {
    SchedulingProblem problem(p.transfers, kTiles);
    benchmark::DoNotOptimize(problem.successors.data());
  }
  state.SetLabel(gemm_smoke_label(p));
}
BENCHMARK(BM_SchedulingProblemGemmSmoke)->Unit(benchmark::kMillisecond);

// The phase is the program output's transpose from the GEMM's column blocks
// into row-major rows: four independent 368-tile all-to-all exchanges of one
// 128-word transfer per tile pair. Horizon and endpoint-work lower bound in
// the label.
void BM_GreedyScheduleGemmSmoke(benchmark::State& state) {
  const GemmSmokePhase& p = gemm_smoke_phase();
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    SchedulingProblem problem(p.transfers, kTiles);
    auto schedule = materialize_greedy_schedule_with_priority(topology, problem, p.receives.receive_bases,
                                                              p.receives.receive_counts, 0);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    horizon = schedule->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  state.SetLabel(gemm_smoke_label(p) + ", horizon " + std::to_string(horizon) + ", lower bound " +
                 std::to_string(endpoint_work_lower_bound(p.transfers, kTiles)));
}
BENCHMARK(BM_GreedyScheduleGemmSmoke)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

}  // namespace exchange_schedule_bench
