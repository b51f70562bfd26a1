// Lowering every tile program of a package: package assembly creates one
// lowering context per assembly pass and lowers all 1,472 tiles, each of
// which lays out its exchange rows again. The program is the placed
// gemm-smoke (argument 0) or mlp-smoke (argument 1) program at 1,472 tiles
// with its real kernel plan; its exchange
// phases are hand-made from the program's own exchanges (a send word per
// transfer a tile sources, addressed at the source shard, and repeat patches
// stepping through the iterations of repeat bodies), since only their
// shapes and sharing matter to the lowering.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"
#include "zur-common/error.hpp"
#include "zur-common/parallel.hpp"

namespace tile_program_lowering_bench {

namespace {

using namespace zur_codegen;
using exchange::ExchangeRowPatch;
using exchange::PhysicalExchangePhase;

// Sizes every per-tile vector of a hand-made phase. Tile numbers taken from the graph index those
// vectors unchecked, so the placed program must use only tiles 0 to 1471.
constexpr std::uint16_t kLoweredTiles = 1472;
constexpr std::uint32_t kExchangeBase = 0x5C000;

struct LoweringInputs {
  // Not owned: it points at the program that exchange_smoke::placed returns by reference, which
  // has to outlive these inputs.
  const exchange_smoke::PlacedProgram* placed = nullptr;
  std::vector<PhysicalExchangePhase> phases;
  kernel::build::KernelBuildPlan plan;
};

// A shard without a placed address yields 0 instead of an error, so its send word simply carries
// an empty address field.
std::uint32_t placed_address_or_zero(const place::Placement& placement, low::graph::BlockValueId shard) {
  const auto it = placement.addresses.find(shard);
  return it == placement.addresses.end() ? 0 : it->second;
}

// Per phase id, the tiles whose repeat bodies take part in it, with the
// repeat's iteration count.
std::map<std::uint32_t, std::map<std::uint16_t, std::uint32_t>> repeated_phases(const low::LowProgram& program) {
  // Looks only at work items directly in each run's body. If several runs on one tile use the same
  // phase, the count of the last one visited stays.
  std::map<std::uint32_t, std::map<std::uint16_t, std::uint32_t>> repeated;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::TileWork& work : run.body.work) {
      if (const auto* item = std::get_if<low::TileWork::Exchange>(&work.value)) {
        repeated[item->phase.index][run.body.tile] = run.count;
      }
    }
  }
  return repeated;
}

std::vector<PhysicalExchangePhase> hand_made_phases(const exchange_smoke::PlacedProgram& placed) {
  const low::graph::TileGraph& graph = *placed.program.graph;
  const auto repeated = repeated_phases(placed.program);
  std::vector<PhysicalExchangePhase> phases;
  for (const low::graph::ExchangePhase& logical : graph.exchange_phases) {
    std::vector<std::vector<std::uint32_t>> sends(kLoweredTiles);
    std::vector<bool> receives(kLoweredTiles, false);
    std::vector<std::uint32_t> bases(kLoweredTiles, 0);
    for (const low::graph::LogicalExchange& transfer : logical.exchanges) {
      // One entry per transfer, however many destinations it has, in the order of the phase's
      // exchanges; that order becomes the order of the send words in the row.
      sends[graph.values[transfer.source.shard.index].tile].push_back(
          placed_address_or_zero(placed.placement, transfer.source.shard));
      for (const low::graph::ShardView& destination : transfer.destinations) {
        const std::uint16_t tile = graph.values[destination.shard.index].tile;
        receives[tile] = true;
        // With several incoming transfers the last destination sets the base. Receiving is flagged
        // separately because a base of 0 can also mean an unplaced shard.
        bases[tile] = placed_address_or_zero(placed.placement, destination.shard);
      }
    }
    PhysicalExchangePhase phase;
    phase.phase = logical.id;
    const auto in_repeat = repeated.find(logical.id.index);
    for (std::uint16_t t = 0; t < kLoweredTiles; ++t) {
      const bool active = !sends[t].empty() || receives[t];
      std::vector<std::uint32_t> row = exchange::inactive_exchange_program();
      if (active) {
        row = {0x41800003};
        for (std::uint32_t k = 0; k < sends[t].size(); ++k) {
          // The byte address becomes a 17-bit word address placed from bit 3 up: 0x5C000 gives
          // 0x17000, shifted to 0xB8000, so the word is 0x780B8000. Higher address bits are masked
          // off, so 0x80000 would encode as 0.
          row.push_back(0x78000000u | (((sends[t][k] >> 2) & 0x1FFFFu) << 3));
          row.push_back(0x20000000u + k);
        }
        row.push_back(0x43A00000);
      }
      std::vector<ExchangeRowPatch> patches;
      // An active row holds 2n + 2 words for n sends. A tile that only receives has two, leaving
      // no send word at index 1 to patch, hence the size test. The contains test also keeps at()
      // from throwing.
      if (in_repeat != repeated.end() && in_repeat->second.contains(t) && row.size() > 2) {
        const std::uint32_t count = in_repeat->second.at(t);
        ExchangeRowPatch patch{1, {}};
        // Only the first send word is stepped. Adding 0x800 moves its address field by 0x100
        // words, or 0x400 bytes: from 0x780B8000, four iterations give 0x780B8000, 0x780B8800,
        // 0x780B9000 and 0x780B9800.
        for (std::uint32_t i = 0; i < count; ++i) patch.values.push_back(row[1] + i * 0x800);
        // With a single iteration the only value would equal row[1] itself, so no patch is
        // recorded.
        if (count >= 2) patches.push_back(std::move(patch));
      }
      // Inactive tiles append to each vector too, which keeps index t meaning the same tile in all
      // of them.
      phase.active_tiles.push_back(active);
      phase.rows.push_back(std::move(row));
      phase.receive_bases.push_back(bases[t]);
      phase.tile_cycles.push_back(100);
      phase.activities.emplace_back();
      phase.row_patches.push_back(std::move(patches));
      phase.outgoing_bases.emplace_back();
    }
    phases.push_back(std::move(phase));
  }
  return phases;
}

LoweringInputs build_lowering_inputs(exchange_smoke::Workload workload) {
  LoweringInputs built;
  built.placed = &exchange_smoke::placed(workload, kLoweredTiles);
  built.phases = hand_made_phases(*built.placed);
  kernel::specialization::KernelInventory inventory;
  for (const low::TileWorkList& tile : built.placed->program.tiles) {
    // Every tile's kernels must be collected before the plan is made, since the plan is derived
    // from the finished inventory.
    const bool collected = inventory.collect(built.placed->program, tile).has_value();
    ZUR_ASSERT(collected, "the smoke program's kernels collect");
  }
  auto plan = kernel::build::KernelBuildPlan::from_inventory(inventory);
  ZUR_ASSERT(plan.has_value(), "the smoke program's kernels plan");
  built.plan = std::move(*plan);
  return built;
}

// Built once per workload.
const LoweringInputs& smoke_lowering_inputs(const benchmark::State& state) {
  // Function-local statics build a workload on first use and keep it for later runs. The
  // benchmarks call this before their timed loops, so the building is not measured, and a workload
  // that is not selected is never built.
  if (state.range(0) == 0) {
    static const LoweringInputs gemm = build_lowering_inputs(exchange_smoke::Workload::Gemm);
    return gemm;
  }
  static const LoweringInputs mlp = build_lowering_inputs(exchange_smoke::Workload::Mlp);
  return mlp;
}

// The timed loops call this once per iteration, so creating the context counts towards the
// measured time, as one assembly pass would pay for it.
std::expected<tile::TileProgramLowering, tile::TileLoweringError> create_lowering(const LoweringInputs& in) {
  return tile::TileProgramLowering::create(in.placed->program, in.placed->placement, in.phases, in.plan,
                                           kExchangeBase, kLoweredTiles, false);
}

void BM_LowerAllTilesSmoke(benchmark::State& state) {
  const LoweringInputs& in = smoke_lowering_inputs(state);
  std::size_t steps = 0;
  for (auto _ : state) {
    const auto lowering = create_lowering(in);
    if (!lowering) {
      state.SkipWithError(lowering.error().message().c_str());
      // SkipWithError does not leave the loop by itself, so the explicit return is needed; it also
      // keeps the failed lowering from being dereferenced below.
      return;
    }
    // Reset on each iteration so that the counter reports the steps of one pass over the tiles,
    // not a sum that grows with the iteration count.
    steps = 0;
    for (std::uint16_t t = 0; t < kLoweredTiles; ++t) {
      auto program = lowering->lower_tile(t);
      if (!program) {
        state.SkipWithError(program.error().message().c_str());
        return;
      }
      steps += program->steps.size();
      benchmark::DoNotOptimize(program);
    }
  }
  state.counters["top_level_steps"] = static_cast<double>(steps);
  state.SetItemsProcessed(state.iterations() * kLoweredTiles);
}
BENCHMARK(BM_LowerAllTilesSmoke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// As package assembly runs it: the tiles on the pool.
void BM_LowerAllTilesSmokeParallel(benchmark::State& state) {
  const LoweringInputs& in = smoke_lowering_inputs(state);
  for (auto _ : state) {
    const auto lowering = create_lowering(in);
    if (!lowering) {
      state.SkipWithError(lowering.error().message().c_str());
      return;
    }
    // All tasks share one const lowering, so lower_tile must tolerate concurrent calls. The
    // narrowing cast loses nothing, as indices stay below 1472.
    auto programs = zur_common::parallel_map(
        std::size_t{kLoweredTiles}, [&](std::size_t t) { return lowering->lower_tile(static_cast<std::uint16_t>(t)); });
    if (!programs) {
      state.SkipWithError(programs.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs);
  }
  state.SetItemsProcessed(state.iterations() * kLoweredTiles);
}
// Wall-clock time is used because CPU time of the benchmark's own thread would miss work done on
// the pool's threads.
BENCHMARK(BM_LowerAllTilesSmokeParallel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measures the table size computation alone: it reads just the phases, and no lowering context is
// created.
void BM_CompactExchangeTableBytesSmoke(benchmark::State& state) {
  const LoweringInputs& in = smoke_lowering_inputs(state);
  for (auto _ : state) {
    auto bytes = tile::compact_exchange_table_bytes(in.phases, kLoweredTiles, kLoweredTiles);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kLoweredTiles);
}
BENCHMARK(BM_CompactExchangeTableBytesSmoke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace tile_program_lowering_bench
