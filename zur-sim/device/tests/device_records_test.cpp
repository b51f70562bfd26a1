// What the simulated device keeps while the host polls it: the access log
// and the executed debug instructions hold the most recent records only, so
// a host that waits on the device for as long as it likes never makes it
// grow, and the newest records are still there to read.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "zur-driver/device.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"

namespace device_records_test {

namespace {

namespace sim_testing = zur_sim::device::testing;
using zur_sim::device::AccessEvent;
using zur_sim::device::SimulatedDevice;

constexpr std::uint32_t kTiles = 64;
constexpr std::uint64_t kRound = 4 * kTiles;
constexpr std::uint64_t kMostPolls = 2 * SimulatedDevice::kKeptRecords;

sim_testing::TileProgram completes(std::uint32_t) {
  sim_testing::TileProgram p;
  p.code.complete();
  return p;
}

class DeviceRecordsTest : public sim_testing::ExecutingDeviceTest {};

// Each way the host polls a waiting device: the acknowledgement register, the
// supervisor state of every tile in turn (the completion wait), and a word of
// tile memory through debug instructions (a readback).
TEST_F(DeviceRecordsTest, PollingForLongerKeepsNoMoreRecords) {
  struct Case {
    std::string name;
    std::function<void(const zur_driver::Device&, std::uint32_t)> poll;
    AccessEvent last;
  };
  const std::uint32_t state_word = 0x30000 + (kTiles - 1) * 0x40;
  const Case cases[] = {
      {"acknowledgement register",
       [](const zur_driver::Device& d, std::uint32_t) { (void)d.read_config(zur_driver::REG_HSP_ACK); },
       {AccessEvent::Kind::Read, zur_driver::REG_HSP_ACK, 0}},
      {"supervisor states",
       [](const zur_driver::Device& d, std::uint32_t i) {
         (void)d.tile_context_state(static_cast<std::uint16_t>(i % kTiles), 0);
       },
       {AccessEvent::Kind::Read, state_word, 0}},
      {"tile memory",
       [](const zur_driver::Device& d, std::uint32_t) { (void)d.read_tile_word(3, sim_testing::kCompletionWord); },
       // The readback ends by releasing the context it stopped.
       {AccessEvent::Kind::Write, 0x30000 + 3 * 0x40 + 6 * 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    zur_driver::Device device = ready();
    ASSERT_TRUE(load(device, sim_testing::hand_package(kTiles, completes)).has_value());
    sim->settle();
    // Until a round of polls adds no record (or far past any bound), then as many polls again.
    std::uint64_t polls = 0;
    auto poll = [&](std::uint64_t n) {
      for (const std::uint64_t end = polls + n; polls < end; ++polls) c.poll(device, static_cast<std::uint32_t>(polls));
    };
    std::size_t kept = sim->kept_records();
    for (;;) {
      poll(kRound);
      const std::size_t now = sim->kept_records();
      if (now == kept || polls >= kMostPolls) break;
      kept = now;
    }
    poll(polls);
    EXPECT_EQ(sim->kept_records(), kept);
    const auto log = sim->access_log();
    EXPECT_EQ(log.size(), SimulatedDevice::kKeptRecords);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.last);
  }
}

}  // namespace

}  // namespace device_records_test
