// A 1,472-tile package booted to completion on the executing simulated device:
// the driver's reset, configuration and load (bootloader, 23 batches of tile
// images, the execute sentinel and the initial mark), after which every tile
// runs the runtime's start, its program (a few instructions and a cycle sample)
// and the completion routine. The argument is the thread count of the tile tasks.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>

#include "zur-driver/device.hpp"
#include "zur-driver/loader.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/tests/hand_package.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace sim_boot_bench {

namespace {

using namespace zur_sim::device;

void BM_SimBootToCompletion(benchmark::State& state) {
  testing::TileProgram program;
  program.code.setzi(2, 0x60000).call("tarnwick_static_sample_cycle").word(0x40A00063).complete();
  const auto app = testing::hand_package(1472, [&](std::uint32_t) { return program; });
  const auto bootloader = zur_sim::sdk::build_bootloader();
  const std::vector<std::uint8_t> capture{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  register_simulated_backend();
  auto sim = std::make_shared<SimulatedDevice>(Tier::Executing);
  install_device(sim);
  auto device = zur_driver::Device::open(fmt::format("sim:z600,threads={}", state.range(0)));
  if (!device) std::abort();
  for (auto _ : state) {
    if (!device->initialize() || !device->replay_configuration(capture)) std::abort();
    auto loader = zur_driver::Loader::create(*device, bootloader);
    if (!loader || !loader->load(app, 0)) std::abort();
    sim->clear_access_log();
  }
  if (sim->sram_word(1471, 0x58000) != 1) std::abort();
  install_device(nullptr);
}
BENCHMARK(BM_SimBootToCompletion)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace sim_boot_bench
