// The simulated device's own time, which the driver's waits measure when it
// opens the device: it stands still while the device is held in its work (as
// on a host too busy to run it), passes with the tiles' cycles while they
// run, with the host's clock while the device waits for the host, and with
// the host's clock beyond a grace while a tile loops without progress.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "zur-driver/device.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"
#include "zur-sim/device/tests/fabric_pair_package.hpp"
#include "zur-sim/device/tests/phase_gate.hpp"

namespace device_time_test {

namespace {

using namespace std::chrono_literals;
namespace sim_testing = zur_sim::device::testing;

constexpr std::uint32_t kTiles = 64;
constexpr std::uint16_t kLoopingTile = 5;
constexpr std::uint32_t kCounter = 0x60000;

// Opened, reset and configured like the fixture's devices, but keeping the
// clock the driver chose for the device.
zur_driver::Device open_with_own_clock() {
  auto device = zur_driver::Device::open("sim:z600");
  EXPECT_TRUE(device.has_value()) << (device ? "" : device.error().message());
  EXPECT_TRUE(device->initialize().has_value());
  std::vector<std::uint8_t> empty{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  EXPECT_TRUE(device->replay_configuration(empty).has_value());
  return std::move(*device);
}

sim_testing::TileProgram completes(std::uint32_t) {
  sim_testing::TileProgram p;
  p.code.complete();
  return p;
}

// Tile 5 counts in a word of its memory for ever; the others complete.
sim_testing::TileProgram one_tile_loops(std::uint32_t t) {
  if (t != kLoopingTile) return completes(t);
  sim_testing::TileProgram p;
  p.code.setzi(1, 0).setzi(2, kCounter);
  const std::uint32_t loop = p.code.here();
  p.code.word(0x22110001).word(0x4F21F000).jump(loop);
  return p;
}

class DeviceTimeTest : public sim_testing::ExecutingDeviceTest {};

TEST_F(DeviceTimeTest, TimeStandsStillWhileTheDeviceIsHeldInItsWork) {
  zur_driver::Device device = open_with_own_clock();
  sim_testing::PhaseGate gate(*sim);
  ASSERT_TRUE(load(device, sim_testing::pair_package(5, sim_testing::kPairDestination)).has_value());
  ASSERT_TRUE(gate.wait_entered());
  // The host's clock runs on while the device cannot: a host too busy to
  // run the device makes no wait on it time out.
  const auto before = device.clock().now();
  std::this_thread::sleep_for(200ms);
  const auto after = device.clock().now();
  gate.open();
  EXPECT_EQ((after - before).count(), 0);
  sim->settle();
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(sim->sram_word(2, sim_testing::kPairDestination + 4 * k), 0xA000 + k);
}

// A device that only waits for the host, and a tile that never stops, both
// spend the time a wait allows: the wait is reported.
TEST_F(DeviceTimeTest, AWaitTimesOutOnAWaitingDeviceAndOnALoopingTile) {
  struct Case {
    std::string name;
    sim_testing::TileProgram (*program)(std::uint32_t);
  };
  for (const Case& c : {Case{"every tile completed", completes}, Case{"a tile loops", one_tile_loops}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    zur_driver::Device device = open_with_own_clock();
    ASSERT_TRUE(load(device, sim_testing::hand_package(kTiles, c.program)).has_value());
    const auto r = device.wait_mark(zur_driver::REG_HSP_ACK, 1, 20ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 1, observed 0");
  }
}

// A tile that loops for ever makes no progress: beyond a grace the device
// spends the host's time, not only its slowly simulated cycles, so the
// timeout reports the loop in about the host's time.
TEST_F(DeviceTimeTest, ALoopingTileSpendsTheHostsTimeBeyondTheGrace) {
  zur_driver::Device device = open_with_own_clock();
  ASSERT_TRUE(load(device, sim_testing::hand_package(kTiles, one_tile_loops)).has_value());
  const auto host_before = std::chrono::steady_clock::now();
  const auto before = device.clock().now();
  std::this_thread::sleep_for(3 * zur_sim::device::kStallGrace);
  const auto after = device.clock().now();
  const auto host_after = std::chrono::steady_clock::now();
  EXPECT_GE(after - before, host_after - host_before - 2 * zur_sim::device::kStallGrace);
}

}  // namespace

}  // namespace device_time_test
