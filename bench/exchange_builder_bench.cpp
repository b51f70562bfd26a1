// The phase program builder on a dense phase of the 1,472-tile Z600 device:
// every transfer placed with the validating earliest-offset search and
// appended, then the phase finished (encoded and validated); and the same
// with the timing-only search, whose encodings are only checked in `finish`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_builder_bench {

namespace {

using namespace zur_exchange;

// One drawn transfer with everything the placement loop needs already computed. The plan lives on
// the heap so that its address stays the same when the Transfer is moved into the list and when
// the list grows; `prepared` is made from that plan.
struct Transfer {
  std::unique_ptr<MulticastPlan> plan;
  PreparedTransfer prepared;
  std::vector<std::uint16_t> receivers;
  std::uint16_t sender = 0;
  std::uint32_t words = 0;
};

constexpr std::size_t kTransfers = 6000;

std::optional<Transfer> shape(const Topology& topology, std::uint16_t sender, std::vector<std::uint16_t> receivers,
                              std::uint32_t words) {
  // Any refusal by the topology, the row finalizing, the address patch or `prepare` gives nullopt,
  // and `transfers` then draws another transfer.
  Transfer t;
  t.plan = std::make_unique<MulticastPlan>();
  if (receivers.size() == 1) {
    auto p2p = topology.point_to_point(sender, receivers[0], words);
    if (!p2p) return std::nullopt;
    // A point-to-point receiver row still has to be completed with the sender's physical tile id;
    // the multicast branch takes its plan as returned.
    auto row = finalize_point_receiver(p2p->receiver, *topology.physical(sender));
    if (!row) return std::nullopt;
    *t.plan = MulticastPlan{{*row}, p2p->sender};
  } else {
    auto plan = topology.multicast(sender, receivers, words, 0);
    if (!plan) return std::nullopt;
    *t.plan = std::move(*plan);
  }
  // The address must be in the sender row before `prepare`, which works from the patched plan. All
  // transfers read from the same address.
  if (!patch_sender_address(t.plan->sender, 0x60000)) return std::nullopt;
  auto prepared = t.plan->prepare();
  if (!prepared) return std::nullopt;
  t.prepared = std::move(*prepared);
  t.receivers = std::move(receivers);
  t.sender = sender;
  t.words = words;
  return t;
}

// Every tile sends about four transfers, mostly to one neighbour-free random
// receiver, some multicast.
const std::vector<Transfer>& transfers() {
  // Built on first use and shared by all benchmarks here, which call this before their timed
  // loops. The fixed seed and plain modulo draws give the same list on every run.
  static const std::vector<Transfer> out = [] {
    const Topology topology = Topology::z600();
    const auto tiles = static_cast<std::uint32_t>(topology.tile_count());
    std::mt19937 rng(99);
    std::vector<Transfer> list;
    while (list.size() < kTransfers) {
      const auto sender = static_cast<std::uint16_t>(rng() % tiles);
      // Eight in ten transfers get one receiver, the others two to five: a draw of 7 gives 1, a
      // draw of 9 followed by 6 gives 2 + 6 % 4 = 4.
      const std::size_t fanout = rng() % 10 < 8 ? 1 : 2 + rng() % 4;
      std::vector<std::uint16_t> receivers;
      while (receivers.size() < fanout) {
        const auto r = static_cast<std::uint16_t>(rng() % tiles);
        // Receivers must be distinct and differ from the sender; a rejected draw is simply
        // repeated.
        if (r != sender && std::find(receivers.begin(), receivers.end(), r) == receivers.end()) receivers.push_back(r);
      }
      const std::uint32_t words = rng() % 20 == 0 ? 1 + rng() % 2000 : 1 + rng() % 128;
      // Only transfers that shape successfully count, so the list always ends with exactly
      // kTransfers entries.
      if (auto t = shape(topology, sender, std::move(receivers), words)) list.push_back(std::move(*t));
    }
    return list;
  }();
  return out;
}

void run_phase(benchmark::State& state, bool validating) {
  const auto& list = transfers();
  std::uint64_t words = 0;
  std::uint32_t horizon = 0;
  bool finished = false;
  for (auto _ : state) {
    // Each iteration starts from an empty builder, since appended transfers would otherwise pile
    // up. The tile count has to cover the tile ids that `transfers` draws from the Z600 topology.
    PhaseProgramBuilder b = PhaseProgramBuilder(1472).with_validation_budget(0x20000000);
    for (const Transfer& t : list) {
      // The search sees only what has been appended so far, so each transfer must be appended
      // before the next one is searched for.
      auto offset = validating
                        ? b.earliest_transfer_offset(t.sender, {}, t.receivers, t.prepared, t.words, 0)
                        : b.earliest_transfer_offset_deferred(t.sender, {}, t.receivers, t.prepared, t.words, 0);
      if (!offset) {
        state.SkipWithError(offset.error().message().c_str());
        return;
      }
      if (auto appended = b.append_transfer_at(t.sender, {}, t.receivers, t.prepared, *offset, t.words); !appended) {
        state.SkipWithError(appended.error().message().c_str());
        return;
      }
    }
    auto programs = b.finish();
    // Offsets from the timing-only search are not checked for encodability
    // before `finish`, which may then refuse the phase.
    finished = programs.has_value();
    if (!programs) {
      // A refused phase is an error only for the validating search. For the timing-only one it is
      // a result: the loop goes on, `finished` reports 0, and the word count and horizon keep
      // their values from the last phase that finished, or 0.
      if (validating) {
        state.SkipWithError(programs.error().message().c_str());
        return;
      }
      continue;
    }
    words = 0;
    // A tile may have no program, in which case it adds nothing.
    for (const auto& p : programs->programs) words += p ? p->size() : 0;
    horizon = programs->horizon;
    benchmark::DoNotOptimize(words);
  }
  state.counters["finished"] = finished ? 1 : 0;
  state.counters["plan_words"] = static_cast<double>(words);
  state.counters["phase_cycles"] = static_cast<double>(horizon);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}

void BM_ExchangeBuilderValidatedPhase(benchmark::State& state) { run_phase(state, true); }
BENCHMARK(BM_ExchangeBuilderValidatedPhase)->Unit(benchmark::kMillisecond);

void BM_ExchangeBuilderDeferredPhase(benchmark::State& state) { run_phase(state, false); }
BENCHMARK(BM_ExchangeBuilderDeferredPhase)->Unit(benchmark::kMillisecond);

// Cloning a builder that holds the whole phase: what exploring an
// alternative order costs before any change.
void BM_ExchangeBuilderClone(benchmark::State& state) {
  const auto& list = transfers();
  // The phase is placed once before the timed loop and `b` is not changed afterwards, so each
  // iteration copies the same contents.
  PhaseProgramBuilder b(1472);
  for (const Transfer& t : list) {
    auto offset = b.earliest_transfer_offset(t.sender, {}, t.receivers, t.prepared, t.words, 0);
    if (!offset || !b.append_transfer_at(t.sender, {}, t.receivers, t.prepared, *offset, t.words)) {
      state.SkipWithError("placing the phase failed");
      return;
    }
  }
  for (auto _ : state) {
    // The clone dies at the end of each iteration, so its destruction is timed along with the
    // copy.
    PhaseProgramBuilder clone = b;
    benchmark::DoNotOptimize(clone);
  }
}
BENCHMARK(BM_ExchangeBuilderClone)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace exchange_builder_bench
