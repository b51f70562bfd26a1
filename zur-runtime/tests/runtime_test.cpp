/*
 * Runs the runtime against a simulated device, then inspects the simulator's registers, phase and
 * access log to see what reached the hardware side and in which order. The failure tests also
 * check how far a sequence got before it stopped.
 */
#include "zur-runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "zur-driver/tests/loader_fixture.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace {

using zur_runtime::Runtime;
using zur_sim::device::AccessEvent;

// The ZURCFG1 tag followed by zero bytes, which open accepts; a test damages the tag to make the
// replay fail.
const std::vector<std::uint8_t> kEmptyCapture{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};

// The fixture keeps its own reference to the simulator, so its state can still be read after a
// failed open has dropped the device.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend and the device must be in place before a test opens "sim:z600".
    zur_sim::device::register_simulated_backend();
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
  }
  // Every test drives the device correctly, whether or not the runtime succeeds.
  void TearDown() override { EXPECT_EQ(sim->violations(), std::vector<std::string>{}); }
  std::shared_ptr<zur_sim::device::SimulatedDevice> sim;
};

TEST_F(RuntimeTest, OpenLoadAndSessionAgainstTheSimulatedDevice) {
  auto runtime = Runtime::open("sim:z600", kEmptyCapture);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  auto app = zur_driver::testing::synthetic_package(64);
  app.device_config_writes = {{0x4000, 7}, {0x4004, 8}};
  // The mark of 0 asks for the derived value: 64 tiles / 64 gives the 1 expected below.
  auto loaded = runtime->load(app, zur_sim::sdk::build_bootloader(), 0);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(sim->initial_mark(), 1u);
  EXPECT_EQ(sim->register_value(0x4004), 8u);
  // The configuration writes follow the initial synchronisation.
  auto log = sim->access_log();
  EXPECT_EQ(log.back(), (AccessEvent{AccessEvent::Kind::Write, 0x4004, 8}));
  // Declared after the runtime, so it is destroyed first, as its borrow of the device requires.
  auto session = runtime->host_session(app);
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(session->start().has_value());
}

// The replay fails on the damaged tag, after the reset. Read from its end, the log must show
// close, unmap and then the ioctl.
TEST_F(RuntimeTest, BadCaptureClosesTheDeviceAfterTheReset) {
  auto bad = kEmptyCapture;
  bad[0] = 'X';
  auto runtime = Runtime::open("sim:z600", bad);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "driver error: invalid device data: bad configuration image");
  EXPECT_EQ(zur_common::debug_string(runtime.error()), "Driver(Invalid(\"bad configuration image\"))");
  EXPECT_EQ(zur_common::chain_of(runtime.error()).source->message, "invalid device data: bad configuration image");
  EXPECT_EQ(sim->phase(), zur_sim::device::Phase::Closed);
  auto log = sim->access_log();
  EXPECT_EQ(log.back().kind, AccessEvent::Kind::Close);
  EXPECT_EQ(log[log.size() - 2].kind, AccessEvent::Kind::Unmap);
  // The value is compared with itself, so only the event kind and the request number are checked.
  EXPECT_EQ(log[log.size() - 3], (AccessEvent{AccessEvent::Kind::Ioctl, 0x4008ED2F, log[log.size() - 3].value}));
}

// The bad write sits between two good ones: the first keeps its 7, the third never happens and its
// register stays 0. The mark of 1 shows that the tiles had already been loaded.
TEST_F(RuntimeTest, ConfigurationWriteOutOfRangeFailsAfterTheInitialMark) {
  auto runtime = Runtime::open("sim:z600", kEmptyCapture);
  ASSERT_TRUE(runtime.has_value());
  auto app = zur_driver::testing::synthetic_package(64);
  app.device_config_writes = {{0x4000, 7}, {0x80000, 1}, {0x4004, 8}};
  auto loaded = runtime->load(app, zur_sim::sdk::build_bootloader(), 0);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "driver error: invalid device data: configuration offset 0x80000");
  EXPECT_EQ(sim->initial_mark(), 1u);
  EXPECT_EQ(sim->register_value(0x4000), 7u);
  EXPECT_EQ(sim->register_value(0x4004), 0u);
}

TEST_F(RuntimeTest, OpenFailureIsWrapped) {
  // Set before opening, so the failure comes from the open itself and the system's text for ENODEV
  // ends the message.
  sim->fail_open(ENODEV);
  auto runtime = Runtime::open("sim:z600", kEmptyCapture);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "driver error: open ZUR device: No such device");
}

}  // namespace
