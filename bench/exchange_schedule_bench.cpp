// The exchange scheduler on a synthetic dense phase of the 1,472-tile Z600
// device: building the scheduling problem (memory dependencies and loads),
// and the problem plus the greedy list schedule (priority 0, deferred
// validation, then the encoding check).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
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

}  // namespace
