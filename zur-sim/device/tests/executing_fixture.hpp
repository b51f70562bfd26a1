// The executing device of the tests, with hand-built packages loaded through
// the driver's loader.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zur-driver/device.hpp"
#include "zur-driver/loader.hpp"
#include "zur-driver/tests/sim_fixture.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/tests/hand_package.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace zur_sim::device::testing {

using zur_driver::testing::FakeClock;

// Every test gets a fresh executing device behind "sim:z600" and checks its
// protocol violations at the end, as the driver's tests do.
class ExecutingDeviceTest : public zur_driver::testing::SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    sim = std::make_shared<SimulatedDevice>(Tier::Executing);
    install_device(sim);
  }

  // Opened with `path`, reset and configured with an empty capture.
  zur_driver::Device ready(const std::string& path = "sim:z600") {
    auto device = zur_driver::Device::open(path);
    EXPECT_TRUE(device.has_value()) << (device ? "" : device.error().message());
    device->set_clock(clock.clock());
    EXPECT_TRUE(device->initialize().has_value());
    std::vector<std::uint8_t> empty{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
    EXPECT_TRUE(device->replay_configuration(empty).has_value());
    return std::move(*device);
  }

  std::expected<void, zur_driver::DriverError> load(const zur_driver::Device& device,
                                                    const zur_package::Application& app,
                                                    std::uint32_t initial_mark = 0) {
    auto loader = zur_driver::Loader::create(device, sdk::build_bootloader());
    EXPECT_TRUE(loader.has_value());
    return loader->load(app, initial_mark);
  }

  // The supervisor state of every tile of the package.
  std::vector<std::uint32_t> states(const zur_driver::Device& device, std::uint32_t tiles) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t t = 0; t < tiles; ++t) out.push_back(*device.tile_context_state(static_cast<std::uint16_t>(t), 0));
    return out;
  }

  // Acknowledgements the host wrote so far.
  std::size_t acknowledgements_written() const {
    std::size_t n = 0;
    for (const auto& e : sim->access_log()) {
      n += e.kind == AccessEvent::Kind::Write && e.target == zur_driver::REG_HSP_ACK && e.value == 1;
    }
    return n;
  }
};

}  // namespace zur_sim::device::testing
