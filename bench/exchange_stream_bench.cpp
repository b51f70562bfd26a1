// Compact stream schedules and the matching-wave order on synthetic phases
// of the 1,472-tile Z600 device: the stream order alone (balanced and not)
// and with its placement, and the matching-wave order of a point-to-point
// phase alone and with its placement (labels compare the horizons with the
// greedy schedule's).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/matching_wave_timing.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/replay/materialize_stream_schedule.hpp"
#include "zur-codegen/exchange/replay/stream_wave_order.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_stream_bench {

namespace {

using namespace zur_codegen::exchange;

constexpr std::uint16_t kStreamTiles = 1472;
// Chunk length in words, handed to both the stream order and the stream schedule, so their timings
// refer to the same chunking.
constexpr std::uint32_t kStreamWords = 256;

// `receive` is computed from `transfers`, and the scheduling calls take both. Changing the list
// afterwards would leave the receive bases and counts describing other transfers, so phases are
// built through with_receive.
struct SyntheticPhase {
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
};

// Builds a transfer with one contiguous source block. `from` is a byte address while `words`
// counts 4-byte words: 96 words span 0x180 bytes, which is why the callers step their addresses by
// that much.
PendingTransfer synthetic_transfer(std::uint16_t source, std::uint32_t from, std::vector<TransferDestination> to,
                                   std::uint32_t words) {
  PendingTransfer t;
  t.source_tile = source;
  t.source_addresses = {from};
  t.words = words;
  t.destinations = std::move(to);
  // Comes after the address and word count are set, so that it works on the final values.
  t.refresh_source_elements();
  return t;
}

SyntheticPhase with_receive(std::vector<PendingTransfer> transfers) {
  SyntheticPhase phase{std::move(transfers), {}};
  // Reads phase.transfers because the parameter has already been moved from. The result is
  // dereferenced directly, so callers must pass destinations on the device; both phases ensure
  // this by taking tiles modulo kStreamTiles.
  phase.receive = *receive_configuration(phase.transfers, kStreamTiles);
  return phase;
}

// Every tile sends four streams of four 96-word members to tiles spread
// over the device, and one stream of two 64-word multicasts to three more.
// Members of a stream read and write consecutive blocks, so one stream
// covers one and a half chunks of 256 words.
const SyntheticPhase& stream_phase() {
  // Built on the first call and shared by the benchmarks after that. Each tile contributes 4 * 4 +
  // 2 = 18 transfers, 26,496 in total.
  static const SyntheticPhase phase = [] {
    std::vector<PendingTransfer> ts;
    for (std::uint16_t tile = 0; tile < kStreamTiles; ++tile) {
      for (std::uint32_t s = 0; s < 4; ++s) {
        // The offsets are 1, 98, 195 and 292, all below the tile count, so a tile never sends to
        // itself. Tile 1471 with s = 3 wraps to 1763 - 1472 = 291.
        const auto to = static_cast<std::uint16_t>((tile + 1 + 97 * s) % kStreamTiles);
        for (std::uint32_t m = 0; m < 4; ++m) {
          // Four members of 0x180 bytes fill 0x600, and streams start 0x800 apart. The 0x200 gap
          // keeps one stream's blocks from running on into the next.
          const std::uint32_t offset = 0x800 * s + 0x180 * m;
          ts.push_back(synthetic_transfer(tile, 0x60000 + offset, {{to, 0x90000 + offset}}, 96));
        }
      }
      for (std::uint32_t m = 0; m < 2; ++m) {
        std::vector<TransferDestination> to;
        for (std::uint32_t k = 0; k < 3; ++k) {
          // The offsets here are 31, 242 and 453, so the three destinations are distinct and
          // differ from those of the four streams above.
          to.push_back({static_cast<std::uint16_t>((tile + 31 + 211 * k) % kStreamTiles), 0xA0000 + 0x100 * m});
        }
        ts.push_back(synthetic_transfer(tile, 0x70000 + 0x100 * m, std::move(to), 64));
      }
    }
    return with_receive(std::move(ts));
  }();
  return phase;
}

// Every tile sends eight 128-word transfers to tiles spread over the
// device; each tile's first transfer overwrites what a neighbour's last one
// reads, so some transfers wait for others.
const SyntheticPhase& point_to_point_phase() {
  static const SyntheticPhase phase = [] {
    std::vector<PendingTransfer> ts;
    for (std::uint16_t tile = 0; tile < kStreamTiles; ++tile) {
      for (std::uint32_t j = 0; j < 8; ++j) {
        const auto to = static_cast<std::uint16_t>((tile + 1 + 97 * j) % kStreamTiles);
        // Transfer 0 lands at 0x60E00, the block its receiver sends as transfer 7. That write has
        // to wait for the read, which gives the scheduling problem its memory dependencies. The
        // others land from 0x90200 upwards, clear of every source block.
        const std::uint32_t landing = j == 0 ? 0x60000 + 0x200 * 7 : 0x90000 + 0x200 * j;
        ts.push_back(synthetic_transfer(tile, 0x60000 + 0x200 * j, {{to, landing}}, 128));
      }
    }
    return with_receive(std::move(ts));
  }();
  return phase;
}

void BM_StreamWaveOrder(benchmark::State& state) {
  const SyntheticPhase& phase = stream_phase();
  // Built once outside the loop, so only the ordering is timed.
  const SchedulingProblem problem(phase.transfers, kStreamTiles);
  const bool balance = state.range(0) != 0;
  for (auto _ : state) {
    auto order = replay::stream_wave_order(problem, kStreamWords, balance);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetLabel(std::to_string(phase.transfers.size()) + " transfers" + (balance ? ", balanced" : ""));
}
BENCHMARK(BM_StreamWaveOrder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Times the problem construction together with ordering and placement, unlike BM_StreamWaveOrder,
// because the problem is rebuilt in every iteration.
void BM_StreamSchedule(benchmark::State& state) {
  const SyntheticPhase& phase = stream_phase();
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  const bool balance = state.range(0) != 0;
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    const SchedulingProblem problem(phase.transfers, kStreamTiles);
    auto schedule = replay::materialize_stream_schedule(topology, problem, phase.receive.receive_bases,
                                                        phase.receive.receive_counts, kStreamWords, balance);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      // SkipWithError does not leave a range-based loop by itself, so the return is needed.
      return;
    }
    horizon = schedule->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  // The greedy run only supplies the label's comparison value, so it happens once, after the timed
  // loop. If it fails, its message takes the horizon's place and the stream timing still stands.
  const SchedulingProblem problem(phase.transfers, kStreamTiles);
  const auto greedy = materialize_greedy_schedule_with_priority(topology, problem, phase.receive.receive_bases,
                                                                phase.receive.receive_counts, 0);
  state.SetLabel(std::to_string(phase.transfers.size()) + " transfers" + (balance ? ", balanced" : "") +
                 ", horizon " + std::to_string(horizon) + " (greedy " +
                 (greedy ? std::to_string(greedy->horizon) : greedy.error().message()) + ")");
}
BENCHMARK(BM_StreamSchedule)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MatchingWaveOrder(benchmark::State& state) {
  const SyntheticPhase& phase = point_to_point_phase();
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  const SchedulingProblem problem(phase.transfers, kStreamTiles);
  // The wave order starts from a greedy order, so this must succeed first; it runs before timing
  // begins.
  const auto greedy = materialize_greedy_schedule_with_priority(topology, problem, phase.receive.receive_bases,
                                                                phase.receive.receive_counts, 0);
  if (!greedy) {
    state.SkipWithError(greedy.error().message().c_str());
    return;
  }
  exchange_bench::time_matching_waves(state, problem, greedy->order, phase.transfers.size());
}
BENCHMARK(BM_MatchingWaveOrder)->Unit(benchmark::kMillisecond);

// Times the wave order plus its placement. The problem and the greedy schedule are prepared once
// and reused, so neither counts towards the time.
void BM_MatchingWaveSchedule(benchmark::State& state) {
  const SyntheticPhase& phase = point_to_point_phase();
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  const SchedulingProblem problem(phase.transfers, kStreamTiles);
  const auto greedy = materialize_greedy_schedule_with_priority(topology, problem, phase.receive.receive_bases,
                                                                phase.receive.receive_counts, 0);
  if (!greedy) {
    state.SkipWithError(greedy.error().message().c_str());
    return;
  }
  std::string horizon = "none";
  for (auto _ : state) {
    const auto order = order::point_to_point_matching_wave_order(problem, greedy->order);
    // A missing order ends the benchmark as an error, whereas an order that cannot be placed is
    // still timed and its message reported in the label.
    if (!order) {
      state.SkipWithError("no matching-wave order");
      return;
    }
    const auto schedule = materialize_schedule_order(topology, problem, phase.receive.receive_bases,
                                                     phase.receive.receive_counts, *order, false);
    horizon = schedule ? std::to_string(schedule->horizon) : schedule.error().message();
    benchmark::DoNotOptimize(horizon.data());
  }
  state.SetLabel(std::to_string(phase.transfers.size()) + " transfers, horizon " + horizon + " (greedy " +
                 std::to_string(greedy->horizon) + ")");
}
BENCHMARK(BM_MatchingWaveSchedule)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace exchange_stream_bench
