// Encoding one exchange phase of the 1,472-tile Z600 device: shaping a few
// thousand transfers, encoding every tile's schedule from scratch, and
// re-encoding after a change to each schedule's tail against the earlier
// encoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "zur-exchange/chunked/chunked.hpp"
#include "zur-exchange/encoding/scheduled_program.hpp"
#include "zur-exchange/receive_window.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_encode_bench {

namespace {

using namespace zur_exchange;

// One drawn transfer; `random_transfers` keeps its receivers distinct and different from the
// source.
struct Transfer {
  std::uint16_t source;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words;
};

// What one tile sends and receives during the phase. The horizon is the latest end of any of its
// sends or receives; 0 marks a tile that takes no part, which the encoding loops skip.
struct TileSchedule {
  chunked::Chunked<ScheduledSenderRow> rows;
  chunked::Chunked<ReceiveEvent> events;
  std::uint32_t horizon = 0;
};

struct Phase {
  Topology topology = Topology::z600();
  std::vector<Transfer> transfers;
  std::vector<TileSchedule> tiles;
};

// Transfers drawn, not transfers placed: `place` drops those that cannot be shaped or scheduled,
// so the "transfers" counter may be lower.
constexpr std::size_t kTransfers = 3000;

std::vector<Transfer> random_transfers(const Topology& topology) {
  std::mt19937 rng(1234);
  const auto tiles = static_cast<std::uint32_t>(topology.tile_count());
  std::vector<Transfer> out;
  while (out.size() < kTransfers) {
    Transfer t;
    t.source = static_cast<std::uint16_t>(rng() % tiles);
    // Seven in ten transfers get one receiver, the others two to eight: a draw of 8 followed by 12
    // gives 2 + 12 % 7 = 7.
    const std::size_t fanout = rng() % 10 < 7 ? 1 : 2 + rng() % 7;
    while (t.receivers.size() < fanout) {
      const auto r = static_cast<std::uint16_t>(rng() % tiles);
      if (r != t.source && std::find(t.receivers.begin(), t.receivers.end(), r) == t.receivers.end()) {
        t.receivers.push_back(r);
      }
    }
    // One in twenty transfers may be long, up to 4148 words; the others stay within 256.
    t.words = rng() % 20 == 0 ? 1 + rng() % 4148 : 1 + rng() % 256;
    out.push_back(std::move(t));
  }
  return out;
}

// The shaped and patched rows of one transfer.
std::optional<MulticastPlan> shape(const Topology& topology, const Transfer& t) {
  MulticastPlan plan;
  // A point-to-point transfer is repacked as a plan with one receiver, so callers handle a single
  // form.
  if (t.receivers.size() == 1) {
    auto p2p = topology.point_to_point(t.source, t.receivers[0], t.words);
    if (!p2p) return std::nullopt;
    auto receiver = finalize_point_receiver(p2p->receiver, *topology.physical(t.source));
    if (!receiver) return std::nullopt;
    plan.sender = p2p->sender;
    plan.receivers.push_back(*receiver);
  } else {
    auto multicast = topology.multicast(t.source, t.receivers, t.words, 0);
    if (!multicast) return std::nullopt;
    plan = std::move(*multicast);
  }
  // The address is patched here because callers run `prepare` on the returned plan straight away.
  if (!patch_sender_address(plan.sender, 0x60000)) return std::nullopt;
  return plan;
}

// Places every transfer as early as its tiles allow, one after the other on
// each tile, and records the resulting per-tile schedules.
std::vector<TileSchedule> place(const Topology& topology, const std::vector<Transfer>& transfers) {
  std::vector<TileSchedule> tiles(topology.tile_count());
  // For each tile, the end of the work placed on it last. A dropped transfer leaves it untouched.
  std::vector<std::uint32_t> ready(topology.tile_count(), 0);
  for (const Transfer& t : transfers) {
    const auto plan = shape(topology, t);
    if (!plan) continue;
    const auto prepared = plan->prepare();
    if (!prepared) continue;
    std::uint32_t offset = ready[t.source] + 2;
    // `offset` is where the whole transfer starts, while the send begins `send_start` later, so
    // that lead is taken off. With the sender ready at 100 and a send_start of 30, 102 - 30 = 72
    // puts the send at 102. A lead longer than the wait gives 0 instead of wrapping around.
    offset = offset > prepared->sender.send_start ? offset - prepared->sender.send_start : 0;
    // Each receiver can only push the start later: one that is ready at 90 raises the 72 above to
    // 91, and the send then begins at 121.
    for (std::uint16_t r : t.receivers) offset = std::max(offset, ready[r] + 1);
    // All windows are computed before any tile's schedule is touched, so a transfer with one
    // failing receiver is dropped whole and never leaves a send without its receives.
    std::vector<ScheduledReceiverWindow> windows;
    for (const ReceiveRowTiming& timing : prepared->receivers) {
      auto w = scheduled_receive_window(timing, offset, t.words, std::nullopt);
      if (!w) break;
      windows.push_back(std::move(*w));
    }
    if (windows.size() != t.receivers.size()) continue;

    TileSchedule& sender = tiles[t.source];
    sender.rows.push(ScheduledSenderRow{plan->sender, offset + prepared->sender.send_start,
                                        offset + prepared->sender.send_end});
    ready[t.source] = offset + prepared->sender.end;
    sender.horizon = std::max(sender.horizon, ready[t.source]);
    // Windows are matched to receivers by position, which relies on the plan listing its receivers
    // in the order of `t.receivers`.
    for (std::size_t i = 0; i < windows.size(); ++i) {
      TileSchedule& receiver = tiles[t.receivers[i]];
      for (const ReceiveEvent& e : windows[i].events) receiver.events.push(e);
      ready[t.receivers[i]] = windows[i].end;
      receiver.horizon = std::max(receiver.horizon, windows[i].end);
    }
  }
  return tiles;
}

const Phase& phase() {
  // Built once, in this order, because placing needs the transfers and both need the topology. The
  // benchmarks fetch it before their timed loops.
  static const Phase p = [] {
    Phase out;
    out.transfers = random_transfers(out.topology);
    out.tiles = place(out.topology, out.transfers);
    return out;
  }();
  return p;
}

void BM_ExchangeShapeTransfers(benchmark::State& state) {
  const Phase& p = phase();
  for (auto _ : state) {
    std::size_t receivers = 0;
    for (const Transfer& t : p.transfers) {
      const auto plan = shape(p.topology, t);
      if (!plan) continue;
      const auto prepared = plan->prepare();
      if (!prepared) continue;
      for (const ReceiveRowTiming& timing : prepared->receivers) {
        // Adds 1 for each window that could be built. The offset is a fixed 1000 because nothing
        // is being placed, and the sum gives the work a visible result.
        receivers += scheduled_receive_window(timing, 1000, t.words, std::nullopt).has_value();
      }
    }
    benchmark::DoNotOptimize(receivers);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.transfers.size()));
}
BENCHMARK(BM_ExchangeShapeTransfers)->Unit(benchmark::kMillisecond);

void BM_ExchangeEncodePhase(benchmark::State& state) {
  const Phase& p = phase();
  std::uint64_t words = 0;
  for (auto _ : state) {
    // Reset for each iteration, so the "plan_words" counter describes one phase and not the sum of
    // all iterations.
    words = 0;
    for (const TileSchedule& tile : p.tiles) {
      if (tile.horizon == 0) continue;
      auto encoded = encoding::build_scheduled_program(tile.rows, tile.events, tile.horizon, std::nullopt);
      if (!encoded) {
        state.SkipWithError(encoded.error().message().c_str());
        return;
      }
      words += encoded->words.size();
    }
    benchmark::DoNotOptimize(words);
  }
  std::uint64_t placed = 0;
  std::uint64_t active = 0;
  for (const TileSchedule& tile : p.tiles) {
    // Each placed transfer has exactly one sender row, so the rows of all tiles add up to the
    // number of transfers placed.
    placed += tile.rows.size();
    active += tile.horizon != 0;
  }
  state.counters["plan_words"] = static_cast<double>(words);
  state.counters["transfers"] = static_cast<double>(placed);
  state.counters["active_tiles"] = static_cast<double>(active);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.transfers.size()));
}
BENCHMARK(BM_ExchangeEncodePhase)->Unit(benchmark::kMillisecond);

// Every tile's last receive event changed since its earlier encoding.
void BM_ExchangeReencodePhaseTail(benchmark::State& state) {
  const Phase& p = phase();
  // Indexed like `p.tiles`; idle tiles keep an empty entry, which the timed loop never reaches
  // because it skips the same tiles.
  std::vector<std::optional<encoding::EncodingBase>> bases(p.tiles.size());
  for (std::size_t i = 0; i < p.tiles.size(); ++i) {
    const TileSchedule& tile = p.tiles[i];
    if (tile.horizon == 0) continue;
    auto encoded = encoding::build_scheduled_program(tile.rows, tile.events, tile.horizon, std::nullopt);
    if (!encoded) {
      state.SkipWithError(encoded.error().message().c_str());
      return;
    }
    // The schedule itself is not altered: the base declares all rows but only the events before
    // the last as unchanged. A tile with 40 events gives 39, and one without events gives 0, since
    // subtracting 1 from an unsigned 0 would wrap around.
    bases[i] = encoding::EncodingBase{std::make_shared<const encoding::EncodedSchedule>(std::move(*encoded)),
                                      tile.rows.size(), tile.events.empty() ? 0 : tile.events.size() - 1};
  }
  for (auto _ : state) {
    std::uint64_t words = 0;
    for (std::size_t i = 0; i < p.tiles.size(); ++i) {
      const TileSchedule& tile = p.tiles[i];
      if (tile.horizon == 0) continue;
      // Same call as in the setup, except that the earlier encoding is passed where the setup
      // passed nullopt.
      auto encoded = encoding::build_scheduled_program(tile.rows, tile.events, tile.horizon, bases[i]);
      words += encoded ? encoded->words.size() : 0;
    }
    benchmark::DoNotOptimize(words);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.transfers.size()));
}
BENCHMARK(BM_ExchangeReencodePhaseTail)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace exchange_encode_bench
