// Shared fixtures of the driver tests: a fresh simulated device behind
// "sim:z600" for every test, and a clock that only moves when asked, so
// timeouts cost no real time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zur-common/debug.hpp"
#include "zur-driver/device.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace zur_driver {
inline void PrintTo(const DriverError& e, std::ostream* out) { *out << zur_common::debug_string(e); }
}  // namespace zur_driver

namespace zur_driver::testing {

using Event = zur_sim::device::AccessEvent;
using Kind = zur_sim::device::AccessEvent::Kind;

// Time advances by a microsecond at every look and by the whole duration of every sleep.
struct FakeClock {
  std::shared_ptr<std::chrono::nanoseconds> elapsed = std::make_shared<std::chrono::nanoseconds>(0);
  std::shared_ptr<int> sleeps = std::make_shared<int>(0);

  DeviceClock clock() const {
    auto t = elapsed;
    auto s = sleeps;
    return DeviceClock{[t] {
                         *t += std::chrono::microseconds(1);
                         return std::chrono::steady_clock::time_point(*t);
                       },
                       [t, s](std::chrono::nanoseconds d) {
                         *t += d;
                         ++*s;
                       }};
  }
};

// Every test ends with the device's violation list checked: empty after a
// correct sequence, or the violations the test provoked on purpose.
class SimDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that run several cases start each case afresh: the case before is checked too.
    if (sim) {
      EXPECT_EQ(sim->violations(), expected_violations);
    }
    expected_violations.clear();
    zur_sim::device::register_simulated_backend();
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
  }
  void TearDown() override { EXPECT_EQ(sim->violations(), expected_violations); }

  // Opens the simulated device with the fake clock; fails the test on error.
  Device open_device() {
    auto device = Device::open(SIMULATED_DEVICE_PATH);
    EXPECT_TRUE(device.has_value()) << (device ? "" : device.error().message());
    device->set_clock(clock.clock());
    return std::move(*device);
  }

  // Opened, reset and configured with an empty capture.
  Device ready_device() {
    Device device = open_device();
    EXPECT_TRUE(device.initialize().has_value());
    std::vector<std::uint8_t> empty{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
    EXPECT_TRUE(device.replay_configuration(empty).has_value());
    sim->clear_access_log();
    return device;
  }

  // The register accesses logged since the last clear, without ioctls.
  std::vector<Event> register_events(Kind kind) const {
    std::vector<Event> out;
    for (const auto& e : sim->access_log()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  void expect_clean() const { EXPECT_EQ(sim->violations(), std::vector<std::string>{}); }

  std::shared_ptr<zur_sim::device::SimulatedDevice> sim;
  // What a test provokes on purpose.
  std::vector<std::string> expected_violations;
  FakeClock clock;
};

}  // namespace zur_driver::testing
