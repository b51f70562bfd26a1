// Shared fixtures of the driver tests: a fresh simulated device behind
// "sim:z600" for every test, and a clock that only moves when asked, so
// timeouts cost no real time.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zur-driver/device.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace zur_driver {
void PrintTo(const DriverError& e, std::ostream* out);
}  // namespace zur_driver

namespace zur_driver::testing {

using Event = zur_sim::device::AccessEvent;
using Kind = zur_sim::device::AccessEvent::Kind;

// Time advances by a microsecond at every look and by the whole duration of every sleep.
struct FakeClock {
  std::shared_ptr<std::chrono::nanoseconds> elapsed = std::make_shared<std::chrono::nanoseconds>(0);
  std::shared_ptr<int> sleeps = std::make_shared<int>(0);

  DeviceClock clock() const;
};

// Every test ends with the device's violation list checked: empty after a
// correct sequence, or the violations the test provoked on purpose.
class SimDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the simulated device with the fake clock; fails the test on error.
  Device open_device();

  // Opened, reset and configured with an empty capture.
  Device ready_device();

  // The register accesses logged since the last clear, without ioctls.
  std::vector<Event> register_events(Kind kind) const;

  void expect_clean() const;

  std::shared_ptr<zur_sim::device::SimulatedDevice> sim;
  // What a test provokes on purpose.
  std::vector<std::string> expected_violations;
  FakeClock clock;
};

}  // namespace zur_driver::testing
