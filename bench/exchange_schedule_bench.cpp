// The exchange scheduler on two phases of the 1,472-tile Z600 device: a
// synthetic dense phase, and the largest exchange phase of the placed
// gemm-smoke program. Measured: preparing the gemm-smoke phase's transfers,
// building the scheduling problem (memory dependencies and loads), and the
// problem plus the greedy list schedule (priority 0, deferred validation,
// then the encoding check).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-exchange/topology.hpp"

namespace {

using namespace zur_codegen::exchange;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint32_t kSendsPerTile = 8;

struct DensePhase {
  std::vector<PendingTransfer> transfers;
  std::vector<std::uint64_t> receive_counts;
  std::vector<std::uint32_t> receive_bases;
};

// Every tile sends eight 128-word transfers to tiles spread over the device
// and one 64-word multicast to three more; every tile receives as many. Sends
// read neighbouring 512-byte blocks of one region, receives land in their own
// blocks of another, so transfers share memory elements but not bytes,
// except that each multicast overwrites the block the tile's first send
// reads, which orders the two.
const DensePhase& dense_phase() {
  static const DensePhase phase = [] {
    DensePhase p;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      for (std::uint32_t j = 0; j < kSendsPerTile; ++j) {
        PendingTransfer t;
        t.source_tile = tile;
        t.source_addresses = {0x60000 + 0x200 * j};
        t.words = 128;
        t.destinations = {{static_cast<std::uint16_t>((tile + 1 + 97 * j) % kTiles), 0x90000 + 0x200 * j}};
        t.refresh_source_elements();
        p.transfers.push_back(std::move(t));
      }
      PendingTransfer m;
      m.source_tile = tile;
      m.source_addresses = {0x70000};
      m.words = 64;
      for (std::uint32_t k = 0; k < 3; ++k) {
        m.destinations.push_back({static_cast<std::uint16_t>((tile + 31 + 211 * k) % kTiles), 0x60000});
      }
      m.refresh_source_elements();
      p.transfers.push_back(std::move(m));
    }
    p.receive_counts.assign(kTiles, 0);
    p.receive_bases.assign(kTiles, 0);
    for (const PendingTransfer& t : p.transfers) {
      for (const TransferDestination& d : t.destinations) ++p.receive_counts[d.tile];
    }
    return p;
  }();
  return phase;
}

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

// Slow: on this all-pairs phase one iteration ran for over half an hour
// without finishing on the 8-core development machine, nearly all of it in
// the list scheduler's lazy refresh of stale heads. Run it on its own with
// --benchmark_filter=GreedyScheduleGemmSmoke.
void BM_GreedyScheduleGemmSmoke(benchmark::State& state) {
  const GemmSmokePhase& p = gemm_smoke_phase();
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    SchedulingProblem problem(p.transfers, kTiles);
    auto schedule =
        materialize_greedy_schedule_with_priority(topology, problem, p.receives.receive_bases, p.receives.receive_counts, 0);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    horizon = schedule->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  state.SetLabel(gemm_smoke_label(p) + ", horizon " + std::to_string(horizon));
}
BENCHMARK(BM_GreedyScheduleGemmSmoke)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
