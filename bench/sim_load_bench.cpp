// Loading a 1,472-tile package onto the simulated device: the driver's load
// (bootloader, 23 batches of framed tile images, the execute sentinel and the
// initial mark) against the device's secondary loader, which stores every
// image into tile SRAM. The tiles are scripted, so nothing executes: the
// figure is the load alone. The argument is the KiB of data each tile image
// carries beside the runtime and its program (whose image alone is some 64 KiB).
// Every load goes to a fresh device, as in a run of the program. The second
// argument 1 also gives back the tile memory earlier devices left to the
// process before each load, so that the load takes fresh pages from the
// kernel as the first device of a process does (where the process keeps no
// such memory, both arguments measure the same).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "zur-driver/device.hpp"
#include "zur-driver/loader.hpp"
#include "zur-sim/device/simulated_device.hpp"
// This file also builds on trees whose devices keep no memory, for figures
// measured side by side with theirs.
#if __has_include("zur-sim/device/sram_reservation.hpp")
#include "zur-sim/device/sram_reservation.hpp"
#define SIM_LOAD_BENCH_KEPT_MEMORY 1
#endif
#include "zur-sim/device/tests/hand_package.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace sim_load_bench {

namespace {

using namespace zur_sim::device;

constexpr std::uint32_t kTiles = 1472;
constexpr std::uint32_t kDataAddress = 0x60000;

void give_back_kept_tile_memory() {
#ifdef SIM_LOAD_BENCH_KEPT_MEMORY
  SramReservation::release_kept();
#endif
}

void BM_SimLoadPackage(benchmark::State& state) {
  const auto data_words = static_cast<std::size_t>(state.range(0)) * 1024 / 4;
  const auto app = testing::hand_package(kTiles, [&](std::uint32_t t) {
    testing::TileProgram program;
    program.code.setzi(2, 0x60000).complete();
    if (data_words != 0) program.data.push_back({kDataAddress, std::vector<std::uint32_t>(data_words, t + 1)});
    return program;
  });
  const auto bootloader = zur_sim::sdk::build_bootloader();
  const std::vector<std::uint8_t> capture{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  register_simulated_backend();
  for (auto _ : state) {
    // A fresh device for every load, as a run of the program has: its tile
    // memory reads as zero. Only the load is timed, not the set-up and the
    // tear-down.
    state.PauseTiming();
    if (state.range(1) != 0) give_back_kept_tile_memory();
    {
      auto sim = std::make_shared<SimulatedDevice>(Tier::Scripted);
      install_device(sim);
      auto device = zur_driver::Device::open("sim:z600");
      if (!device || !device->initialize() || !device->replay_configuration(capture)) std::abort();
      auto loader = zur_driver::Loader::create(*device, bootloader);
      if (!loader) std::abort();
      state.ResumeTiming();
      if (!loader->load(app, 0)) std::abort();
      state.PauseTiming();
      if (data_words != 0 && sim->sram_word(kTiles - 1, kDataAddress) != kTiles) std::abort();
      if (!sim->violations().empty()) std::abort();
      install_device(nullptr);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SimLoadPackage)->Args({0, 0})->Args({0, 1})->Args({256, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace sim_load_bench
