/*
 * Puts an executing simulated device behind the driver and takes it to the point where packages
 * load. A test calls ready, then load, then reads tile states, while the shared sim pointer lets
 * it inspect the same device directly.
 */
#include "zur-sim/device/tests/executing_fixture.hpp"

#include <memory>

#include "zur-driver/loader.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace zur_sim::device::testing {

void ExecutingDeviceTest::SetUp() {
  SimDeviceTest::SetUp();
  sim = std::make_shared<SimulatedDevice>(Tier::Executing);
  // The base setup has to come first, so that this device is the one later opens find. Calling
  // SetUp again mid-test swaps in another fresh one.
  install_device(sim);
}

zur_driver::Device ExecutingDeviceTest::ready(const std::string& path) {
  auto device = zur_driver::Device::open(path);
  EXPECT_TRUE(device.has_value()) << (device ? "" : device.error().message());
  // Set before initialize so that the reset's waits already run on the fake clock.
  device->set_clock(clock.clock());
  EXPECT_TRUE(device->initialize().has_value());
  std::vector<std::uint8_t> empty{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  EXPECT_TRUE(device->replay_configuration(empty).has_value());
  return std::move(*device);
}

std::expected<void, zur_driver::DriverError> ExecutingDeviceTest::load(const zur_driver::Device& device,
                                                                       const zur_package::Application& app,
                                                                       std::uint32_t initial_mark) {
  auto loader = zur_driver::Loader::create(device, sdk::build_bootloader());
  EXPECT_TRUE(loader.has_value());
  return loader->load(app, initial_mark);
}

std::vector<std::uint32_t> ExecutingDeviceTest::states(const zur_driver::Device& device, std::uint32_t tiles) {
  sim->settle();
  std::vector<std::uint32_t> out;
  for (std::uint32_t t = 0; t < tiles; ++t) out.push_back(*device.tile_context_state(static_cast<std::uint16_t>(t), 0));
  return out;
}

std::size_t ExecutingDeviceTest::acknowledgements_written() const {
  std::size_t n = 0;
  for (const auto& e : sim->access_log()) {
    // The comparison adds 0 or 1: writes of 1, 0 and 1 to the register count as 2.
    n += e.kind == AccessEvent::Kind::Write && e.target == zur_driver::REG_HSP_ACK && e.value == 1;
  }
  return n;
}

}  // namespace zur_sim::device::testing
