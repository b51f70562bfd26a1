#include "zur-driver/tests/sim_fixture.hpp"

#include <cstdint>

#include "zur-common/debug.hpp"

namespace zur_driver {
void PrintTo(const DriverError& e, std::ostream* out) { *out << zur_common::debug_string(e); }
}  // namespace zur_driver

namespace zur_driver::testing {

namespace {

// Fake time passes only once the installed simulated device is quiescent:
// whatever the host waits for, the executing tiles have done all they can
// before the host looks at the clock, so the tests see the same device
// however fast its executor runs. A test of a tile that never stops uses the
// real clock.
void settle_installed_device() {
  if (auto device = zur_sim::device::installed_device()) device->settle();
}

}  // namespace

DeviceClock FakeClock::clock() const {
  auto t = elapsed;
  auto s = sleeps;
  return DeviceClock{[t] {
                       settle_installed_device();
                       *t += std::chrono::microseconds(1);
                       return std::chrono::steady_clock::time_point(*t);
                     },
                     [t, s](std::chrono::nanoseconds d) {
                       settle_installed_device();
                       *t += d;
                       ++*s;
                     }};
}

void SimDeviceTest::SetUp() {
  // Tests that run several cases start each case afresh: the case before is checked too.
  if (sim) {
    EXPECT_EQ(sim->violations(), expected_violations);
  }
  expected_violations.clear();
  zur_sim::device::register_simulated_backend();
  sim = std::make_shared<zur_sim::device::SimulatedDevice>();
  zur_sim::device::install_device(sim);
}

void SimDeviceTest::TearDown() { EXPECT_EQ(sim->violations(), expected_violations); }

Device SimDeviceTest::open_device() {
  auto device = Device::open(SIMULATED_DEVICE_PATH);
  EXPECT_TRUE(device.has_value()) << (device ? "" : device.error().message());
  device->set_clock(clock.clock());
  return std::move(*device);
}

Device SimDeviceTest::ready_device() {
  Device device = open_device();
  EXPECT_TRUE(device.initialize().has_value());
  std::vector<std::uint8_t> empty{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  EXPECT_TRUE(device.replay_configuration(empty).has_value());
  sim->clear_access_log();
  return device;
}

std::vector<Event> SimDeviceTest::register_events(Kind kind) const {
  std::vector<Event> out;
  for (const auto& e : sim->access_log()) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

void SimDeviceTest::expect_clean() const { EXPECT_EQ(sim->violations(), std::vector<std::string>{}); }

}  // namespace zur_driver::testing
