// The list scheduler placing a large dense phase of the 1,472-tile Z600
// device with every placement checked for encodability as it is made (the
// run a phase falls back on when its deferred placement does not encode).
// Every tile sends `sends` transfers of mixed lengths to tiles spread over
// the device, every eighth one a multicast to three tiles, so that each
// tile's row holds hundreds of messages and receive controls and most
// checks fall on long rows. Measured beside it: the same placement unchecked.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include "bench/exchange_dense_phase.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_incremental_placement_bench {

namespace {

using namespace zur_codegen::exchange;

using exchange_bench::DensePhase;

constexpr std::uint16_t kTiles = exchange_bench::kDenseTiles;

DensePhase long_row_phase(std::uint32_t sends) {
  DensePhase p;
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    for (std::uint32_t j = 0; j < sends; ++j) {
      PendingTransfer t;
      t.source_tile = tile;
      t.source_addresses = {0x40000 + 0x200 * j};
      t.words = 8 + (j * 37 + tile) % 57;
      const std::uint32_t destinations = j % 8 == 7 ? 3 : 1;
      for (std::uint32_t k = 0; k < destinations; ++k) {
        const auto to = static_cast<std::uint16_t>((tile + 1 + 97 * j + 389 * k) % kTiles);
        t.destinations.push_back({to, 0x80000 + 0x200 * j});
      }
      t.refresh_source_elements();
      p.transfers.push_back(std::move(t));
    }
  }
  exchange_bench::count_receives(p, kTiles);
  return p;
}

// Arguments: transfers sent by each tile; 1 to check every placement.
void BM_DensePlacement(benchmark::State& state) {
  const auto sends = static_cast<std::uint32_t>(state.range(0));
  const bool incremental = state.range(1) == 1;
  const DensePhase phase = long_row_phase(sends);
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  const SchedulingProblem problem(phase.transfers, kTiles);
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    auto schedule = materialize_greedy_schedule_impl(topology, problem, phase.receive_bases, phase.receive_counts, 0,
                                                     incremental);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    horizon = schedule->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  state.SetLabel(std::to_string(phase.transfers.size()) + " transfers, horizon " + std::to_string(horizon));
}
BENCHMARK(BM_DensePlacement)
    ->Args({48, 0})
    ->Args({48, 1})
    ->Args({128, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

}  // namespace exchange_incremental_placement_bench
