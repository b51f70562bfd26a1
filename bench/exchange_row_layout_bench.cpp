// Sizing the exchange tables of a 1,472-tile program: package assembly and
// every candidate of the exchange placement search lay out each tile's rows
// of all phases, so the layout sits on the search's hot path. The phases are
// synthetic: rows of a few sends each, phases that repeat an earlier row
// shape with other addresses (so rows are shared with setup patches), and
// repeat patches on some tiles.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"

namespace exchange_row_layout_bench {

namespace {

using zur_codegen::exchange::ExchangeRowPatch;
using zur_codegen::exchange::PhysicalExchangePhase;

constexpr std::uint16_t kTiles = 1472;

// A row of `sends` send words with addresses that depend on tile and phase,
// between a leading Sync 3 and the Return word.
std::vector<std::uint32_t> row(std::uint16_t tile, std::uint32_t phase, std::uint32_t sends) {
  std::vector<std::uint32_t> words{0x41800003};
  for (std::uint32_t k = 0; k < sends; ++k) {
    words.push_back(0x78000000u | (((tile * 64u + phase * 4096u + k * 8u) & 0x1FFFFu) << 3));
    words.push_back(0x20000000u + k);
  }
  words.push_back(0x43A00000);
  return words;
}

std::vector<PhysicalExchangePhase> synthetic_phases(std::uint32_t count) {
  std::vector<PhysicalExchangePhase> phases;
  for (std::uint32_t p = 0; p < count; ++p) {
    PhysicalExchangePhase phase;
    phase.phase.index = p;
    // Phases p and p + 4 share their row shapes.
    const std::uint32_t sends = 2 + (p % 4) * 3;
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      phase.active_tiles.push_back(true);
      phase.rows.push_back(row(t, p, sends));
      phase.receive_bases.push_back(0x60000);
      phase.tile_cycles.push_back(100);
      phase.activities.emplace_back();
      std::vector<ExchangeRowPatch> patches;
      if (t % 4 == p % 4) {
        patches.push_back(ExchangeRowPatch{1, {0x78000000, 0x78000100, 0x78000200, 0x78000300}});
        patches.push_back(ExchangeRowPatch{3, {0x78000008, 0x78000010, 0x78000100, 0x78000000}});
      }
      phase.row_patches.push_back(std::move(patches));
      phase.outgoing_bases.emplace_back();
    }
    phases.push_back(std::move(phase));
  }
  return phases;
}

void BM_CompactExchangeTableBytes(benchmark::State& state) {
  const auto phases = synthetic_phases(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto bytes = zur_codegen::tile::compact_exchange_table_bytes(phases, kTiles, kTiles);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kTiles);
}
BENCHMARK(BM_CompactExchangeTableBytes)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_LayoutExchangeRowsOneTile(benchmark::State& state) {
  const auto phases = synthetic_phases(static_cast<std::uint32_t>(state.range(0)));
  std::uint16_t tile = 0;
  for (auto _ : state) {
    auto layout = zur_codegen::tile::layout_exchange_rows(phases, tile, kTiles, 0x5C000, false);
    benchmark::DoNotOptimize(layout);
    tile = static_cast<std::uint16_t>((tile + 1) % kTiles);
  }
}
BENCHMARK(BM_LayoutExchangeRowsOneTile)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace exchange_row_layout_bench
