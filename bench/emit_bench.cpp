// Emitting every tile's code of a package: the final assembly pass emits
// all 1,472 tiles one after another on the calling thread, the sizing pass
// on the pool. The programs are those tile lowering makes of the placed
// gemm-smoke (argument 0) or mlp-smoke (argument 1) program at 1,472 tiles
// with its real kernel plan, on hand-made exchange phases (a timed row per
// taking part tile, with repeat patches in repeat bodies), every tile with
// one idle host phase per list and cycle samples at the start and end of
// the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "zur-codegen/emit/emit.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"
#include "zur-common/error.hpp"
#include "zur-common/parallel.hpp"

namespace emit_bench {

namespace {

using namespace zur_codegen;
using zur_codegen::tile::ComputeStep;
using zur_codegen::tile::RepeatStep;
using zur_codegen::tile::TileProgram;
using zur_codegen::tile::TileStep;

// Measures code emission for all tiles of a smoke program, once serially and once on the pool.
// Setup takes a placed program, makes up exchange phases for it, plans its kernels, lowers each
// tile and gives every symbol found a made-up address. The outcome is kept in a static per
// workload, which both benchmarks share and only read. The timed loops therefore contain emission
// and nothing of the lowering.
constexpr std::uint16_t kEmittedTiles = 1472;
constexpr std::uint32_t kEmitExchangeBase = 0x5C000;

// Per phase id, the tiles whose repeat bodies take part in it, with the
// repeat's count.
std::map<std::uint32_t, std::map<std::uint16_t, std::uint32_t>> phases_in_repeats(const low::LowProgram& program) {
  std::map<std::uint32_t, std::map<std::uint16_t, std::uint32_t>> repeated;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::TileWork& work : run.body.work) {
      // Only exchange items count; other work in a repeat body is passed over. The count is stored
      // per phase and tile, since tiles may repeat the same phase a different number of times.
      if (const auto* item = std::get_if<low::TileWork::Exchange>(&work.value)) {
        repeated[item->phase.index][run.body.tile] = run.count;
      }
    }
  }
  return repeated;
}

std::vector<exchange::PhysicalExchangePhase> emit_bench_phases(const low::LowProgram& program) {
  const low::graph::TileGraph& graph = *program.graph;
  const auto repeated = phases_in_repeats(program);
  std::vector<exchange::PhysicalExchangePhase> phases;
  for (const low::graph::ExchangePhase& logical : graph.exchange_phases) {
    // A tile takes part if it holds the source shard or any destination shard of a transfer.
    std::vector<bool> taking_part(kEmittedTiles, false);
    for (const low::graph::LogicalExchange& transfer : logical.exchanges) {
      taking_part[graph.values[transfer.source.shard.index].tile] = true;
      for (const low::graph::ShardView& destination : transfer.destinations) {
        taking_part[graph.values[destination.shard.index].tile] = true;
      }
    }
    exchange::PhysicalExchangePhase phase;
    phase.phase = logical.id;
    const auto in_repeat = repeated.find(logical.id.index);
    // Each per-tile vector of the phase gets exactly one entry per pass, idle tiles included, so
    // index t is the tile number in all of them. Skipping an entry for idle tiles would shift the
    // later ones.
    for (std::uint16_t t = 0; t < kEmittedTiles; ++t) {
      std::vector<std::uint32_t> row = exchange::inactive_exchange_program();
      std::vector<exchange::ExchangeRowPatch> patches;
      if (taking_part[t]) {
        // Timed words only: emission adds the Sync 3.
        row = {0x78000000u | (std::uint32_t{t} << 3), 0x20000000, 0x43A00000};
        // A body that runs once has nothing to vary, so patches start at a count of two.
        if (in_repeat != repeated.end() && in_repeat->second.contains(t) && in_repeat->second.at(t) >= 2) {
          exchange::ExchangeRowPatch patch{0, {}};
          // One value per pass of the repeat, the first equal to the word already in the row. Tile
          // 5 with a count of 3 gets 0x78000028, 0x78000828 and 0x78001028.
          for (std::uint32_t i = 0; i < in_repeat->second.at(t); ++i) patch.values.push_back(row[0] + i * 0x800);
          patches.push_back(std::move(patch));
        }
      }
      phase.active_tiles.push_back(taking_part[t]);
      phase.rows.push_back(std::move(row));
      phase.receive_bases.push_back(0x60000);
      phase.tile_cycles.push_back(100);
      phase.activities.emplace_back();
      phase.row_patches.push_back(std::move(patches));
      phase.outgoing_bases.emplace_back();
    }
    phases.push_back(std::move(phase));
  }
  return phases;
}

void collect_symbols(const std::vector<TileStep>& steps, emit::SymbolTable& symbols, std::uint32_t& next) {
  for (const TileStep& step : steps) {
    if (const auto* compute = std::get_if<ComputeStep>(&step.value)) {
      // The address advances only when the symbol is new, so a kernel used by many tiles keeps the
      // address of its first sighting. The counter is passed by reference, so nested repeat bodies
      // and later tiles carry on from it.
      if (symbols.emplace(compute->symbol, next).second) next += 0x100;
    } else if (const auto* repeat = std::get_if<RepeatStep>(&step.value)) {
      collect_symbols(repeat->body, symbols, next);
    }
  }
}

// Holds everything emit() takes. The programs are in tile order, which lets the parallel benchmark
// index them by tile.
struct EmitInputs {
  std::vector<TileProgram> programs;
  emit::SymbolTable symbols;
  host::HostProgram host;
  emit::EmitOptions options;
};

EmitInputs build_emit_inputs(exchange_smoke::Workload workload) {
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(workload, kEmittedTiles);
  const auto phases = emit_bench_phases(placed.program);
  kernel::specialization::KernelInventory inventory;
  for (const low::TileWorkList& tile : placed.program.tiles) {
    // The call stands outside the assertion, so it runs however the macro treats its condition.
    const bool collected = inventory.collect(placed.program, tile).has_value();
    ZUR_ASSERT(collected, "the smoke program's kernels collect");
  }
  auto plan = kernel::build::KernelBuildPlan::from_inventory(inventory);
  ZUR_ASSERT(plan.has_value(), "the smoke program's kernels plan");
  auto lowering = tile::TileProgramLowering::create(placed.program, placed.placement, phases, *plan,
                                                    kEmitExchangeBase, kEmittedTiles, false);
  ZUR_ASSERT(lowering.has_value(), "the smoke program's tiles lower");

  EmitInputs in;
  std::uint32_t routine = 0x4C100;
  for (const char* name : {"tarnwick_static_complete", "static_copy_u16", "tarnwick_static_patch_row",
                           "tarnwick_static_worker_barrier", "static_patch_repeat_tables",
                           "static_patch_repeat_arithmetic", "tarnwick_static_repeat_call",
                           "tarnwick_static_host_run", "tarnwick_static_sample_cycle"}) {
    // The nine routines get 0x4C100 to 0x4C900, 0x100 apart, which stays below the first kernel
    // address, 0x4E000. A routine added to the list needs room in that gap.
    in.symbols.emplace(name, routine);
    routine += 0x100;
  }
  std::uint32_t kernel_address = 0x4E000;
  for (std::uint16_t t = 0; t < kEmittedTiles; ++t) {
    auto program = lowering->lower_tile(t);
    ZUR_ASSERT(program.has_value(), "every tile lowers");
    collect_symbols(program->steps, in.symbols, kernel_address);
    in.programs.push_back(std::move(*program));
  }
  const host::HostPhaseCall idle{std::nullopt, 0x5B000, false};
  in.host = host::HostProgram{{idle}, {idle}, {idle}};
  // The end of the exchange area is rounded up to a multiple of 8: 0x5C00A would become 0x5C010.
  in.options = emit::EmitOptions{0x58004, 0x58008, (lowering->exchange_end() + 7) & ~7u, 1};
  return in;
}

// Each workload has its own function-local static, built on first use, so a run filtered to one
// argument never prepares the other. Any argument but 0 selects Mlp.
const EmitInputs& emit_inputs(const benchmark::State& state) {
  if (state.range(0) == 0) {
    static const EmitInputs gemm = build_emit_inputs(exchange_smoke::Workload::Gemm);
    return gemm;
  }
  static const EmitInputs mlp = build_emit_inputs(exchange_smoke::Workload::Mlp);
  return mlp;
}

// As the final pass runs it: tile after tile on the calling thread.
void BM_EmitAllTilesSmoke(benchmark::State& state) {
  // The first call may build the inputs, which is slow, so it has to stay ahead of the timed loop.
  const EmitInputs& in = emit_inputs(state);
  std::size_t code_bytes = 0;
  for (auto _ : state) {
    // Reset in each iteration, so the counter reports the bytes of one pass over the tiles and not
    // a sum that grows with the iteration count.
    code_bytes = 0;
    for (const TileProgram& program : in.programs) {
      auto generated = emit::emit(program, in.symbols, in.host, in.options);
      if (!generated) {
        state.SkipWithError(generated.error().message().c_str());
        return;
      }
      code_bytes += generated->code.size();
      benchmark::DoNotOptimize(generated);
    }
  }
  state.counters["code_bytes"] = static_cast<double>(code_bytes);
  state.SetItemsProcessed(state.iterations() * kEmittedTiles);
}
BENCHMARK(BM_EmitAllTilesSmoke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// As the sizing pass runs it: the tiles on the pool.
void BM_EmitAllTilesSmokeParallel(benchmark::State& state) {
  const EmitInputs& in = emit_inputs(state);
  for (auto _ : state) {
    // The per-tile results come back as one result, so a single check covers a failure in any
    // tile. The tasks share the inputs by reference and only read them.
    auto generated = zur_common::parallel_map(std::size_t{kEmittedTiles}, [&](std::size_t t) {
      return emit::emit(in.programs[t], in.symbols, in.host, in.options);
    });
    if (!generated) {
      state.SkipWithError(generated.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(generated);
  }
  state.SetItemsProcessed(state.iterations() * kEmittedTiles);
}
// Real time is used because the work happens on pool threads, which the calling thread's CPU time
// would miss.
BENCHMARK(BM_EmitAllTilesSmokeParallel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace emit_bench
