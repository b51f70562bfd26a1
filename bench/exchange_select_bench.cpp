// Schedule selection through the reuse cache on the exchange phases of the
// placed gemm-smoke and mlp-smoke programs at 1,472 tiles: cold (an empty
// cache per phase, so the widths are chosen and the phase optimised) and warm
// (the stored recipe replayed), over all phases of a workload; and, for each
// workload's phase with the most transfers, the optimiser's three steps
// apart: the greedy list schedule, the matching-wave order with its
// placement, and the critical-neighbourhood repair iterations from the best
// of those two.
//
// gemm-smoke's second phase (the output transpose, 8.6 million transfers) is left out:
// its greedy schedule alone runs for over half an hour.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/order/critical_neighborhood_order.hpp"
#include "zur-codegen/exchange/order/point_to_point_matching_wave_order.hpp"
#include "zur-codegen/exchange/paired_transfer_alternatives.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/scheduled_pending.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/error.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_select_bench {

namespace {

using namespace zur_codegen::exchange;
using zur_codegen::exchange::reuse::ExchangeScheduleCache;
namespace lg = zur_codegen::low::graph;

constexpr std::uint16_t kSelectTiles = 1472;
// gemm-smoke's output-transpose phase.
constexpr std::uint32_t kAllPairsPhase = 1;

zur_exchange::Topology select_topology() {
  const zur_exchange::Topology z600 = zur_exchange::Topology::z600();
  std::vector<std::uint16_t> ids(z600.physical_ids().begin(), z600.physical_ids().begin() + kSelectTiles);
  return *zur_exchange::Topology::create(std::move(ids));
}

// One workload's prepared phases, a cache per phase holding the recipe of
// one cold selection, and what that selection chose.
struct SelectWorkload {
  std::string name;
  zur_exchange::Topology topology = select_topology();
  std::vector<lg::ExchangePhaseId> ids;
  std::vector<std::vector<PendingTransfer>> phases;
  std::vector<ExchangeScheduleCache> warm;
  std::uint64_t transfers = 0;
  std::uint64_t improvements = 0;
  // Phases with a paired alternative, whose cold selection optimises a
  // second, paired list.
  std::uint64_t paired_lists = 0;
  // The phase with the most transfers (the first of equals): the list its
  // selection kept, and that list's receive configuration.
  std::size_t largest = 0;
  std::vector<PendingTransfer> largest_kept;
  ReceiveConfiguration largest_receive;
  std::string largest_label;
};

SelectWorkload build_select_workload(exchange_smoke::Workload which) {
  SelectWorkload w;
  w.name = which == exchange_smoke::Workload::Gemm ? "gemm-smoke" : "mlp-smoke";
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(which, kSelectTiles);
  const auto inputs = repeat_inputs(placed.program.repeat_runs);
  ZUR_ASSERT(inputs.has_value(), "the smoke repeat inputs are consistent");
  for (const lg::ExchangePhase& phase : placed.program.graph->exchange_phases) {
    if (which == exchange_smoke::Workload::Gemm && phase.id.index == kAllPairsPhase) continue;
    auto prepared = prepare_phase(placed.program, placed.placement, phase, *inputs);
    ZUR_ASSERT(prepared.has_value(), "every smoke phase prepares");
    const auto alternatives = paired_transfer_alternatives(*prepared, w.topology, kSelectTiles);
    ZUR_ASSERT(alternatives.has_value(), "every smoke phase's tiles are on the device");
    w.paired_lists += std::any_of(alternatives->begin(), alternatives->end(),
                                  [](const std::optional<PendingTransfer>& a) { return a.has_value(); });
    if (w.phases.empty() || prepared->size() > w.phases[w.largest].size()) w.largest = w.phases.size();
    w.ids.push_back(phase.id);
    w.phases.push_back(std::move(*prepared));
  }
  for (std::size_t i = 0; i < w.phases.size(); ++i) {
    ExchangeScheduleCache& cache = w.warm.emplace_back();
    auto selected = cache.select(w.ids[i], w.topology, w.phases[i], kSelectTiles);
    ZUR_ASSERT(selected.has_value(), "every smoke phase schedules");
    w.transfers += w.phases[i].size();
    w.improvements += selected->neighborhood_improvements;
    if (i != w.largest) continue;
    w.largest_label = "phase " + std::to_string(w.ids[i].index) + ", " + std::to_string(w.phases[i].size()) +
                      " transfers, " + std::string(selected->selected_kind) + ", horizon " +
                      std::to_string(selected->initial_horizon) + " -> " +
                      std::to_string(selected->schedule.horizon) + ", bound " +
                      std::to_string(selected->endpoint_lower_bound);
    w.largest_kept = std::move(selected->transfers);
    w.largest_receive = std::move(selected->receive_configuration);
  }
  return w;
}

// Argument 0 is gemm-smoke, 1 mlp-smoke; each is built on first use.
const SelectWorkload& select_workload(const benchmark::State& state) {
  if (state.range(0) == 0) {
    static const SelectWorkload gemm = build_select_workload(exchange_smoke::Workload::Gemm);
    return gemm;
  }
  static const SelectWorkload mlp = build_select_workload(exchange_smoke::Workload::Mlp);
  return mlp;
}

void set_workload_counters(benchmark::State& state, const SelectWorkload& w) {
  state.counters["phases"] = static_cast<double>(w.phases.size());
  state.counters["transfers"] = static_cast<double>(w.transfers);
  state.counters["paired_lists"] = static_cast<double>(w.paired_lists);
}

// Every phase on an empty cache: widths, greedy schedule, matching waves and
// repair iterations, then the recipe.
void BM_SelectCold(benchmark::State& state) {
  const SelectWorkload& w = select_workload(state);
  std::uint64_t improvements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<PendingTransfer>> pending = w.phases;
    improvements = 0;
    state.ResumeTiming();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      ExchangeScheduleCache cache;
      auto selected = cache.select(w.ids[i], w.topology, std::move(pending[i]), kSelectTiles);
      if (!selected) {
        state.SkipWithError(selected.error().message().c_str());
        return;
      }
      improvements += selected->neighborhood_improvements;
      benchmark::DoNotOptimize(selected->schedule.horizon);
    }
  }
  set_workload_counters(state, w);
  state.counters["improvements"] = static_cast<double>(improvements);
  state.SetLabel(w.name);
}
BENCHMARK(BM_SelectCold)->ArgName("mlp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// Every phase replaying its recipe: alternatives, one placement in the
// stored order, and the row comparison.
void BM_SelectWarm(benchmark::State& state) {
  const SelectWorkload& w = select_workload(state);
  std::vector<ExchangeScheduleCache> caches = w.warm;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<PendingTransfer>> pending = w.phases;
    state.ResumeTiming();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto selected = caches[i].select(w.ids[i], w.topology, std::move(pending[i]), kSelectTiles);
      if (!selected || selected->selected_kind != kReusedSchedule) {
        state.SkipWithError(selected ? "a phase was not replayed" : selected.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(selected->schedule.horizon);
    }
  }
  set_workload_counters(state, w);
  state.SetLabel(w.name);
}
BENCHMARK(BM_SelectWarm)->ArgName("mlp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The largest phase's kept list with its problem and greedy schedule, the
// start of the two improvement steps.
struct LargestStart {
  std::optional<SchedulingProblem> problem;
  std::optional<MaterializedSchedule> greedy;
  // The better of the greedy and the matching-wave schedule, as the repair
  // iterations start from it.
  std::optional<MaterializedSchedule> waves;
};

LargestStart build_largest_start(const SelectWorkload& w) {
  LargestStart s;
  s.problem.emplace(w.largest_kept, kSelectTiles);
  auto greedy = materialize_greedy_schedule_with_priority(w.topology, *s.problem, w.largest_receive.receive_bases,
                                                          w.largest_receive.receive_counts, 0);
  ZUR_ASSERT(greedy.has_value(), "the largest smoke phase schedules");
  s.greedy = std::move(*greedy);
  if (const auto order = order::point_to_point_matching_wave_order(*s.problem, s.greedy->order)) {
    auto placed = materialize_schedule_order(w.topology, *s.problem, w.largest_receive.receive_bases,
                                             w.largest_receive.receive_counts, *order, false);
    if (placed && placed->horizon < s.greedy->horizon) s.waves = std::move(*placed);
  }
  return s;
}

const LargestStart& largest_start(const benchmark::State& state) {
  if (state.range(0) == 0) {
    static const LargestStart gemm = build_largest_start(select_workload(state));
    return gemm;
  }
  static const LargestStart mlp = build_largest_start(select_workload(state));
  return mlp;
}

void BM_SelectLargestGreedy(benchmark::State& state) {
  const SelectWorkload& w = select_workload(state);
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    const SchedulingProblem problem(w.largest_kept, kSelectTiles);
    auto greedy = materialize_greedy_schedule_with_priority(w.topology, problem, w.largest_receive.receive_bases,
                                                            w.largest_receive.receive_counts, 0);
    if (!greedy) {
      state.SkipWithError(greedy.error().message().c_str());
      return;
    }
    horizon = greedy->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  state.SetLabel(w.name + " " + w.largest_label + "; greedy horizon " + std::to_string(horizon));
}
BENCHMARK(BM_SelectLargestGreedy)->ArgName("mlp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SelectLargestMatchingWaves(benchmark::State& state) {
  const SelectWorkload& w = select_workload(state);
  const LargestStart& start = largest_start(state);
  std::string outcome;
  for (auto _ : state) {
    const auto order = order::point_to_point_matching_wave_order(*start.problem, start.greedy->order);
    if (!order) {
      outcome = "no wave order";
      continue;
    }
    const auto placed = materialize_schedule_order(w.topology, *start.problem, w.largest_receive.receive_bases,
                                                   w.largest_receive.receive_counts, *order, false);
    outcome = placed ? "wave horizon " + std::to_string(placed->horizon) : "refused: " + placed.error().message();
    benchmark::DoNotOptimize(placed);
  }
  state.SetLabel(w.name + ", greedy horizon " + std::to_string(start.greedy->horizon) + ", " + outcome);
}
BENCHMARK(BM_SelectLargestMatchingWaves)->ArgName("mlp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// As the optimiser runs them: broader repair, local repair when the broader
// one runs out of budget, then the placement, until an order repeats the
// best, cannot be placed or is not shorter.
void BM_SelectLargestRepair(benchmark::State& state) {
  const SelectWorkload& w = select_workload(state);
  const LargestStart& start = largest_start(state);
  const MaterializedSchedule& initial = start.waves ? *start.waves : *start.greedy;
  std::uint64_t accepted = 0;
  std::uint64_t local = 0;
  std::uint32_t horizon = initial.horizon;
  std::string stop;
  for (auto _ : state) {
    accepted = 0;
    local = 0;
    std::optional<MaterializedSchedule> current;
    const MaterializedSchedule* best = &initial;
    for (;;) {
      auto order = order::critical_neighborhood_order(*start.problem, *best, false);
      if (!order) {
        ++local;
        order = order::critical_neighborhood_order(*start.problem, *best, true);
      }
      if (!order || *order == best->order) {
        stop = "the best order proposed";
        break;
      }
      auto placed = materialize_schedule_order(w.topology, *start.problem, w.largest_receive.receive_bases,
                                               w.largest_receive.receive_counts, *order, false);
      if (!placed || placed->horizon >= best->horizon) {
        stop = placed ? "not shorter: " + std::to_string(placed->horizon) : "refused: " + placed.error().message();
        break;
      }
      current = std::move(*placed);
      best = &*current;
      ++accepted;
    }
    horizon = best->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  state.counters["improvements"] = static_cast<double>(accepted);
  state.counters["local"] = static_cast<double>(local);
  state.SetLabel(w.name + ", horizon " + std::to_string(initial.horizon) + " -> " + std::to_string(horizon) +
                 ", stopped: " + stop);
}
BENCHMARK(BM_SelectLargestRepair)->ArgName("mlp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

}  // namespace exchange_select_bench
