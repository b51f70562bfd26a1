// Interpreter throughput of the simulated tile: one tile counts a register
// down in a four-instruction loop (decrement, branch on zero, and the jump back
// as a load of r0 and a jump through it), fetching every word from its SRAM.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "zur-sim/device/tile_execution.hpp"

namespace sim_interpreter_bench {

namespace {

using namespace zur_sim::device;

constexpr std::uint32_t kLoop = 0x5C000;

void BM_SimInterpreterLoop(benchmark::State& state) {
  const auto iterations = static_cast<std::uint32_t>(state.range(0));
  Tile tile;
  // loop: r2 -= 1; brz r2 exit; r0 = loop; jump r0; exit: sync 1
  const std::uint32_t exit = kLoop + 16;
  const std::uint32_t words[] = {0x2222FFFF, 0x13200000 | exit >> 2, 0x19000000 | kLoop, 0x43000000, 0x41800001};
  for (std::uint32_t i = 0; i < 5; ++i) tile.memory.store32(kLoop + 4 * i, words[i]);
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    TileContext& s = tile.supervisor();
    s.state = 1;
    s.program_counter = kLoop;
    s.m[2] = iterations;
    tile.run = TileRun::Runnable;
    tile.instructions_since_barrier = 0;
    run_tile(tile, 0, ExecutionSettings{});
    instructions += tile.instructions_since_barrier;
  }
  state.counters["instructions"] = benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimInterpreterLoop)->Arg(1 << 16)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace sim_interpreter_bench
