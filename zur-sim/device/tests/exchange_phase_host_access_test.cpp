// The host reaches the simulated device's registers while an exchange phase
// runs, as it would on hardware: the phase holds none of what the host's
// register accesses wait for, so the host's reads return and its deadline
// holds however long the phase takes to simulate.
#include <gtest/gtest.h>

#include <chrono>

#include "zur-driver/device.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"
#include "zur-sim/device/tests/fabric_pair_package.hpp"
#include "zur-sim/device/tests/phase_gate.hpp"

namespace exchange_phase_host_access_test {

namespace {

using namespace std::chrono_literals;
namespace sim_testing = zur_sim::device::testing;

class ExchangePhaseHostAccessTest : public sim_testing::ExecutingDeviceTest {};

TEST_F(ExchangePhaseHostAccessTest, TheHostReadsRegistersAndMeetsItsDeadlineWhileAPhaseRuns) {
  zur_driver::Device device = ready();
  // The fake clock waits for a quiescent device, which a held phase is not.
  device.set_clock(zur_driver::DeviceClock::system());
  sim_testing::PhaseGate gate(*sim);
  ASSERT_TRUE(load(device, sim_testing::pair_package(5, sim_testing::kPairDestination)).has_value());
  ASSERT_TRUE(gate.wait_entered());
  // The phase is held: the acknowledgement register, the debug block of a
  // tile outside the phase and a wait on the host's clock all answer.
  EXPECT_EQ(*device.read_config(zur_driver::REG_HSP_ACK), 0u);
  EXPECT_EQ(*device.tile_context_state(1, 0), 1u);
  const auto r = device.wait_mark(zur_driver::REG_HSP_ACK, 1, 10ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 1, observed 0");
  gate.open();
  EXPECT_TRUE(gate.opened_in_time());
  // The phase then runs as if nobody had looked.
  sim->settle();
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(sim->sram_word(2, sim_testing::kPairDestination + 4 * k), 0xA000 + k);
  EXPECT_EQ(states(device, sim_testing::kPairTiles), std::vector<std::uint32_t>(sim_testing::kPairTiles, 0));
  EXPECT_TRUE(sim->exchange_violations().empty());
}

}  // namespace

}  // namespace exchange_phase_host_access_test
