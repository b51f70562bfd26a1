// One dense exchange phase of all 1,472 tiles, built with the encoder's phase
// builder and run on the simulated device's fabric by each engine: every
// tile sends four 128-word point-to-point transfers and one 64-word multicast
// to three tiles, and receives as many.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/fabric/exchange_phase.hpp"
#include "zur-sim/device/tests/fabric_phase_fixture.hpp"

namespace fabric_engine_bench {

namespace {

using zur_sim::device::fabric::testing::PhaseHarness;

constexpr std::uint16_t kFabricBenchTiles = 1472;
constexpr std::uint32_t kFabricBenchPairs = 4;

// Points the receive pointer of a receiver row at `destination`.
void fabric_bench_point_row(zur_exchange::NineWordRow& row, std::uint32_t destination) {
  // Every matching word is patched, not only the first. The test wants the top six bits to be
  // 011000 and bit 18 to be clear; the low 18 bits are then replaced by the word address, so
  // 0x90000 becomes 0x24000. The destination has to be a multiple of 4 below 0x100000, since a
  // larger one would spill into bit 18 and change the opcode part.
  for (std::uint32_t& word : row) {
    if ((word & 0xFC040000) == 0x60000000) word = (word & ~0x3FFFFu) | (destination >> 2);
  }
}

struct FabricBenchPhase {
  zur_exchange::PhasePrograms programs;
  // Words delivered, so a multicast counts once per receiver: each tile adds 4 * 128 + 3 * 64 =
  // 704, and 1,472 tiles make 1,036,288.
  std::uint64_t words = 0;
};

void fabric_bench_append(zur_exchange::PhaseProgramBuilder& builder, zur_exchange::MulticastPlan& plan,
                         std::uint16_t sender, const std::vector<std::uint16_t>& receivers, std::uint32_t words,
                         std::uint64_t& moved) {
  const auto prepared = plan.prepare();
  if (!prepared) std::abort();
  // The offset depends on what the builder already holds, so it is asked for right before the
  // append and used at once. Any failure aborts, because a phase with transfers left out would
  // still run and give a misleading time.
  auto offset = builder.earliest_transfer_offset(sender, {}, receivers, *prepared, words, 0);
  if (!offset || !builder.append_transfer_at(sender, {}, receivers, *prepared, *offset, words)) std::abort();
  moved += std::uint64_t{words} * receivers.size();
}

const FabricBenchPhase& fabric_bench_phase() {
  // Built once, on the first call, so both engines run the same programs.
  static const FabricBenchPhase phase = [] {
    const zur_exchange::Topology topology = zur_exchange::Topology::z600();
    zur_exchange::PhaseProgramBuilder builder(kFabricBenchTiles);
    FabricBenchPhase p;
    for (std::uint16_t tile = 0; tile < kFabricBenchTiles; ++tile) {
      for (std::uint32_t j = 0; j < kFabricBenchPairs; ++j) {
        // For a fixed j every tile sends the same distance ahead (1, 98, 195 or 292, wrapping at
        // 1,472), so each tile is the receiver of exactly one sender per j. Tile 1471 with j = 1
        // sends to tile 97.
        const auto receiver = static_cast<std::uint16_t>((tile + 1 + 97 * j) % kFabricBenchTiles);
        auto p2p = topology.point_to_point(tile, receiver, 128);
        if (!p2p) std::abort();
        zur_exchange::MulticastPlan plan{{*zur_exchange::finalize_point_receiver(p2p->receiver, *topology.physical(tile))},
                                         p2p->sender};
        // 0x200 bytes are 128 words, so the four send buffers lie back to back from 0x60000, and
        // the four receive buffers from 0x90000, without overlapping.
        if (!zur_exchange::patch_sender_address(plan.sender, 0x60000 + 0x200 * j)) std::abort();
        fabric_bench_point_row(plan.receivers[0], 0x90000 + 0x200 * j);
        fabric_bench_append(builder, plan, tile, {receiver}, 128, p.words);
      }
      std::vector<std::uint16_t> receivers;
      // The distances 31, 242 and 453 differ from those of the point-to-point transfers, so the
      // seven receivers of a tile are all different.
      for (std::uint32_t k = 0; k < 3; ++k) receivers.push_back(static_cast<std::uint16_t>((tile + 31 + 211 * k) % kFabricBenchTiles));
      auto plan = topology.multicast(tile, receivers, 64, 0);
      if (!plan || !zur_exchange::patch_sender_address(plan->sender, 0x70000)) std::abort();
      for (std::uint32_t k = 0; k < 3; ++k) fabric_bench_point_row(plan->receivers[k], 0xA0000 + 0x100 * k);
      fabric_bench_append(builder, *plan, tile, receivers, 64, p.words);
    }
    auto programs = builder.finish();
    if (!programs) std::abort();
    p.programs = std::move(*programs);
    return p;
  }();
  return phase;
}

void place_fabric_bench_phase(PhaseHarness& h) {
  const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  const FabricBenchPhase& phase = fabric_bench_phase();
  // 1,024 words are filled at each send base, which covers the 0x800 bytes read from 0x60000 and
  // the 0x100 bytes read from 0x70000.
  std::vector<std::uint32_t> payload(0x1000 / 4);
  for (std::uint16_t t = 0; t < kFabricBenchTiles; ++t) {
    // Programs are indexed by logical tile, while the harness is addressed by physical tile;
    // mixing the two would put rows on the wrong tiles.
    const std::uint16_t id = *topology.physical(t);
    std::vector<std::uint32_t> row = {0x41800003};
    row.insert(row.end(), phase.programs.programs[t]->begin(), phase.programs.programs[t]->end());
    h.place_row(id, row);
    h.tile(id).exchange_csr[4] = 0;
    h.tile(id).exchange_csr[7] = 0;
    // The physical tile goes in the high half and the word index, below 1,024, in the low half, so
    // no two words of the phase's sources are confused: word 5 of tile 3 is 0x00030005.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = (std::uint32_t{id} << 16) + static_cast<std::uint32_t>(i);
    h.fill(id, 0x60000, payload);
    h.fill(id, 0x70000, payload);
  }
}

// Argument 0 runs the reference engine, 1 the fast engine.
void BM_FabricDensePhase(benchmark::State& state) {
  const auto choice = state.range(0) == 0 ? zur_sim::device::fabric::FabricChoice::Reference
                                          : zur_sim::device::fabric::FabricChoice::Fast;
  PhaseHarness h;
  place_fabric_bench_phase(h);
  for (auto _ : state) {
    // The harness is placed once and reused, so it has to be rewound before every run.
    h.rewind();
    auto violations = h.run_with(choice, nullptr);
    if (!violations.empty()) state.SkipWithError("the dense phase reported a violation");
    benchmark::DoNotOptimize(violations);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fabric_bench_phase().words));
  state.counters["horizon"] = static_cast<double>(fabric_bench_phase().programs.horizon);
}
BENCHMARK(BM_FabricDensePhase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace fabric_engine_bench
