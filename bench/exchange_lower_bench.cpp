// The whole exchange lowering of the placed gemm-smoke and mlp-smoke
// programs: cold (a fresh recipe cache every time, so every phase is
// optimised) and warm (the recipes of an earlier lowering replayed). Once
// per workload the quality of every phase's schedule goes to standard error:
// transfers, horizon, the endpoint work lower bound and the horizon's ratio
// to it (none for a bound of 0); the worst and mean ratio are counters.
//
// gemm-smoke at 1,472 tiles is left out: one of its phases pairs every tile
// with every other (8.6 million transfers), far beyond one lowering's time.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/exchange/pending_from_problem.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_lower_bench {

namespace {

using namespace zur_codegen::exchange;
using zur_codegen::exchange::reuse::ExchangeScheduleCache;

// The first `tiles` logical tiles of the Z600.
zur_exchange::Topology lowering_topology(std::uint16_t tiles) {
  const zur_exchange::Topology z600 = zur_exchange::Topology::z600();
  std::vector<std::uint16_t> ids(z600.physical_ids().begin(), z600.physical_ids().begin() + tiles);
  return *zur_exchange::Topology::create(std::move(ids));
}

exchange_smoke::Workload lowering_workload(const benchmark::State& state) {
  return state.range(0) == 0 ? exchange_smoke::Workload::Gemm : exchange_smoke::Workload::Mlp;
}

struct ScheduleQuality {
  double worst = 0;
  double mean = 0;
};

// Logs every phase's figures once per workload and returns the ratios'
// summary.
ScheduleQuality schedule_quality(const LoweredExchanges& lowered, const std::string& workload) {
  static std::mutex mutex;
  static std::map<std::string, ScheduleQuality> reported;
  std::lock_guard lock(mutex);
  if (const auto known = reported.find(workload); known != reported.end()) return known->second;

  ScheduleQuality quality;
  std::size_t rated = 0;
  for (std::size_t p = 0; p < lowered.phases.size(); ++p) {
    const ExchangeScheduleProblem& problem = lowered.snapshot.phases[p];
    const auto transfers = pending_from_problem(problem, lowered.snapshot.tile_count);
    if (!transfers) {
      fmt::print(stderr, "{} phase {}: {}\n", workload, problem.phase, transfers.error().message());
      continue;
    }
    const std::uint32_t horizon = lowered.phases[p].horizon;
    const std::uint32_t bound = endpoint_work_lower_bound(*transfers, lowered.snapshot.tile_count);
    std::string ratio = "none";
    if (bound != 0) {
      const double r = static_cast<double>(horizon) / bound;
      quality.worst = std::max(quality.worst, r);
      quality.mean += r;
      ++rated;
      ratio = fmt::format("{:.3f}", r);
    }
    fmt::print(stderr, "{} phase {}: {} transfers, horizon {}, endpoint lower bound {}, ratio {}\n", workload,
               problem.phase, transfers->size(), horizon, bound, ratio);
  }
  if (rated != 0) quality.mean /= static_cast<double>(rated);
  reported.emplace(workload, quality);
  return quality;
}

void report(benchmark::State& state, const LoweredExchanges& lowered, std::uint16_t tiles) {
  const std::string workload =
      fmt::format("{}-smoke at {} tiles", lowering_workload(state) == exchange_smoke::Workload::Gemm ? "gemm" : "mlp",
                  tiles);
  const ScheduleQuality quality = schedule_quality(lowered, workload);
  state.counters["phases"] = static_cast<double>(lowered.phases.size());
  state.counters["worst_ratio"] = quality.worst;
  state.counters["mean_ratio"] = quality.mean;
  state.SetLabel(workload);
}

// range(0): 0 gemm-smoke, 1 mlp-smoke; range(1): tiles.
void BM_LowerExchangesCold(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(1));
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(lowering_workload(state), tiles);
  const zur_exchange::Topology topology = lowering_topology(tiles);
  std::optional<LoweredExchanges> last;
  for (auto _ : state) {
    ExchangeScheduleCache cache;
    auto lowered = lower_exchanges_cached(placed.program, placed.placement, topology, false, cache);
    if (!lowered) {
      state.SkipWithError(lowered.error().message().c_str());
      return;
    }
    last = std::move(*lowered);
  }
  report(state, *last, tiles);
}
BENCHMARK(BM_LowerExchangesCold)
    ->Args({0, 64})
    ->Args({1, 64})
    ->Args({1, 1472})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LowerExchangesWarm(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(1));
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(lowering_workload(state), tiles);
  const zur_exchange::Topology topology = lowering_topology(tiles);
  ExchangeScheduleCache cache;
  auto warmed = lower_exchanges_cached(placed.program, placed.placement, topology, false, cache);
  if (!warmed) {
    state.SkipWithError(warmed.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto lowered = lower_exchanges_cached(placed.program, placed.placement, topology, false, cache);
    if (!lowered) {
      state.SkipWithError(lowered.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered->phases.data());
  }
  report(state, *warmed, tiles);
}
BENCHMARK(BM_LowerExchangesWarm)
    ->Args({0, 64})
    ->Args({1, 64})
    ->Args({1, 1472})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace exchange_lower_bench
