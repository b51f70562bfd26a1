// Tile code emission on the real chain of the placed gemm-smoke program at
// 1,472 tiles (its output-transpose phase 1 emptied, which the exchange
// scheduler cannot take in reasonable time): exchanges
// scheduled on the Z600 topology, kernels planned, every tile lowered, host
// transfers planned for all 1,472 physical tiles, and every physical tile
// emitted from its logical tile's program with its own host program.
// Measured: the emission of all 1,472 tiles one after another on the
// calling thread as the final assembly pass runs it (the host plan of the
// same program is measured in host_plan_bench.cpp). The
// kernels are not compiled here, so routines and kernels sit at made-up
// addresses; emission only encodes them into call words.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "zur-codegen/emit/emit.hpp"
#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-codegen/host/plan.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/tests/host_test_bindings.hpp"
#include "zur-codegen/tests/tile_program_chain.hpp"
#include "zur-common/error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace emit_chain_bench {

namespace {

using namespace zur_codegen;
using zur_codegen::tile::ComputeStep;
using zur_codegen::tile::RepeatStep;
using zur_codegen::tile::TileProgram;
using zur_codegen::tile::TileStep;

constexpr std::uint16_t kChainEmitTiles = 1472;

struct ChainEmitInputs {
  host_test::TestBindings bindings;
  std::vector<std::vector<memory::AddressRange>> ranges;
  host::HostPackagePlan host_plan;
  std::vector<TileProgram> programs;  // by logical tile
  std::vector<std::uint16_t> logical_of;
  emit::SymbolTable symbols;
  emit::EmitOptions options;
};

void chain_emit_add_symbols(const std::vector<TileStep>& steps, emit::SymbolTable& symbols, std::uint32_t& next) {
  for (const TileStep& step : steps) {
    if (const auto* compute = std::get_if<ComputeStep>(&step.value)) {
      if (symbols.emplace(compute->symbol, next).second) next += 0x100;
    } else if (const auto* repeat = std::get_if<RepeatStep>(&step.value)) {
      chain_emit_add_symbols(repeat->body, symbols, next);
    }
  }
}

const ChainEmitInputs& chain_emit_inputs() {
  static const ChainEmitInputs inputs = [] {
    const tile_chain::ProgramChain& chain =
        tile_chain::chain(exchange_smoke::Workload::Gemm, kChainEmitTiles, 1, zur_package::CODE_BASE);
    ChainEmitInputs in;
    in.bindings = host_test::test_bindings(chain.placed->program, chain.placed->placement,
                                           package::z600_tile_order(kChainEmitTiles));
    in.ranges.assign(kChainEmitTiles, {{zur_package::HOST_DATA_RANGE.start, zur_package::HOST_DATA_RANGE.end}});
    auto plan = host::plan(in.bindings.weights, in.bindings.inputs, in.bindings.outputs, kChainEmitTiles,
                           zur_package::CODE_BASE, in.ranges);
    ZUR_ASSERT(plan.has_value(), "the gemm-smoke host plan succeeds");
    in.host_plan = std::move(*plan);

    std::uint32_t next = 0x4C100;
    for (const emit::RuntimeRoutineEntry& routine : emit::runtime_routines()) {
      in.symbols.emplace(routine.name, next);
      next += 0x100;
    }
    for (std::uint16_t l = 0; l < kChainEmitTiles; ++l) {
      auto program = chain.lowering->lower_tile(l);
      ZUR_ASSERT(program.has_value(), "every gemm-smoke tile lowers");
      chain_emit_add_symbols(program->steps, in.symbols, next);
      in.programs.push_back(std::move(*program));
    }
    in.logical_of = tile_chain::logical_of_physical();
    in.options = emit::EmitOptions{std::nullopt, std::nullopt, (in.host_plan.code_end + 7) & ~std::uint32_t{7}, 1};
    return in;
  }();
  return inputs;
}

void BM_EmitAllTilesGemmSmokeChain(benchmark::State& state) {
  const ChainEmitInputs& in = chain_emit_inputs();
  std::size_t code_bytes = 0;
  for (auto _ : state) {
    code_bytes = 0;
    for (std::uint16_t p = 0; p < kChainEmitTiles; ++p) {
      auto generated = emit::emit(in.programs[in.logical_of[p]], in.symbols, in.host_plan.programs[p], in.options);
      if (!generated) {
        state.SkipWithError(generated.error().message().c_str());
        return;
      }
      code_bytes += generated->code.size();
      benchmark::DoNotOptimize(generated);
    }
  }
  state.counters["code_bytes"] = static_cast<double>(code_bytes);
  state.SetItemsProcessed(state.iterations() * kChainEmitTiles);
}
BENCHMARK(BM_EmitAllTilesGemmSmokeChain)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace emit_chain_bench
