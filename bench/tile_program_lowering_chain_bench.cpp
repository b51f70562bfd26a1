// Tile program lowering on exchange phases the scheduler really made: the
// placed mlp-smoke program at 1,472 tiles, its exchanges lowered on the
// topology of the Z600 tile order, its kernels planned. Measured: creating
// the lowering context plus lowering all 1,472 tiles on one thread, and the
// compact exchange table size. (gemm-smoke at 1,472 tiles has a phase the
// scheduler cannot take in reasonable time; tile_program_lowering_bench.cpp
// measures both programs on hand-made phases.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"
#include "zur-common/error.hpp"

namespace tile_program_lowering_chain_bench {

namespace {

using namespace zur_codegen;

constexpr std::uint16_t kChainTiles = 1472;

struct ChainInputs {
  const exchange_smoke::PlacedProgram* placed = nullptr;
  std::vector<exchange::PhysicalExchangePhase> phases;
  kernel::build::KernelBuildPlan plan;
};

const ChainInputs& mlp_chain_inputs() {
  static const ChainInputs inputs = [] {
    ChainInputs built;
    built.placed = &exchange_smoke::placed(exchange_smoke::Workload::Mlp, kChainTiles);
    auto topology = zur_exchange::Topology::create(package::z600_tile_order(kChainTiles));
    ZUR_ASSERT(topology.has_value(), "the Z600 tile order makes a topology");
    exchange::reuse::ExchangeScheduleCache cache;
    auto lowered =
        exchange::lower_exchanges_cached(built.placed->program, built.placed->placement, *topology, false, cache);
    ZUR_ASSERT(lowered.has_value(), "the mlp-smoke exchanges lower");
    built.phases = std::move(lowered->phases);
    kernel::specialization::KernelInventory inventory;
    for (const low::TileWorkList& tile : built.placed->program.tiles) {
      const bool collected = inventory.collect(built.placed->program, tile).has_value();
      ZUR_ASSERT(collected, "the mlp-smoke kernels collect");
    }
    auto plan = kernel::build::KernelBuildPlan::from_inventory(inventory);
    ZUR_ASSERT(plan.has_value(), "the mlp-smoke kernels plan");
    built.plan = std::move(*plan);
    return built;
  }();
  return inputs;
}

void BM_LowerAllTilesMlpSmokeScheduled(benchmark::State& state) {
  const ChainInputs& in = mlp_chain_inputs();
  for (auto _ : state) {
    const auto lowering = tile::TileProgramLowering::create(in.placed->program, in.placed->placement, in.phases,
                                                            in.plan, 0x5C000, kChainTiles, false);
    if (!lowering) {
      state.SkipWithError(lowering.error().message().c_str());
      return;
    }
    for (std::uint16_t t = 0; t < kChainTiles; ++t) {
      auto program = lowering->lower_tile(t);
      if (!program) {
        state.SkipWithError(program.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(program);
    }
  }
  state.SetItemsProcessed(state.iterations() * kChainTiles);
}
BENCHMARK(BM_LowerAllTilesMlpSmokeScheduled)->Unit(benchmark::kMillisecond);

void BM_CompactExchangeTableBytesMlpSmokeScheduled(benchmark::State& state) {
  const ChainInputs& in = mlp_chain_inputs();
  for (auto _ : state) {
    auto bytes = tile::compact_exchange_table_bytes(in.phases, kChainTiles, kChainTiles);
    if (!bytes) {
      state.SkipWithError(bytes.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kChainTiles);
}
BENCHMARK(BM_CompactExchangeTableBytesMlpSmokeScheduled)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace tile_program_lowering_chain_bench
