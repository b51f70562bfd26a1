// The executing device's own thread: the reset starts it, so a thread the
// system refuses the device (a full pids cgroup, no memory for its stack)
// fails the host's reset request at once with the system's reason, instead of
// leaving the host to wait out its timeout for tiles that never run.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zur-common/testing/logged_events.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"

namespace executor_thread_test {
namespace {

using zur_driver::DriverError;
using zur_sim::device::testing::ExecutingDeviceTest;
using zur_sim::device::testing::hand_package;
using zur_sim::device::testing::TileProgram;

constexpr std::uint32_t kTiles = 64;

class ExecutorThread : public ExecutingDeviceTest {};

TEST_F(ExecutorThread, ARefusedThreadFailsTheResetAtOnceWithTheSystemsReasonAndTheNextResetRecovers) {
  struct Case {
    const char* name;
    int error_number;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"pids cgroup full", EAGAIN, "Resource temporarily unavailable"},
      {"no memory for the stack", ENOMEM, "Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    int starts = 0;
    sim->set_thread_start([&](std::function<void()>) -> std::thread {
      ++starts;
      throw std::system_error(c.error_number, std::generic_category());
    });
    zur_driver::Device device = open_device();
    std::expected<void, DriverError> reset;
    const auto events = zur_common::testing::logged_events("error", [&] { reset = device.initialize(); });
    ASSERT_FALSE(reset.has_value());
    // The driver's error names what the device could not do beside the errno.
    EXPECT_EQ(reset.error(),
              DriverError::io("set secondary ZUR ID: the simulated device could not start its executor thread",
                              c.error_number));
    EXPECT_EQ(reset.error().message(),
              std::string("set secondary ZUR ID: the simulated device could not start its executor thread: ") +
                  c.reason);
    EXPECT_EQ(starts, 1);
    // The host never waited: the refusal came back with the request.
    EXPECT_EQ(*clock.sleeps, 0);
    EXPECT_EQ(sim->refusal(), "the simulated device could not start its executor thread");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("the simulated device could not start its executor thread"), std::string::npos)
        << events[0];
    EXPECT_NE(events[0].find(c.reason), std::string::npos) << events[0];

    // Once the system grants the thread, the next reset takes and the tiles run.
    sim->set_thread_start({});
    ASSERT_TRUE(device.initialize().has_value());
    EXPECT_EQ(sim->refusal(), "");
    std::vector<std::uint8_t> empty{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
    ASSERT_TRUE(device.replay_configuration(empty).has_value());
    TileProgram completes;
    completes.code.complete();
    ASSERT_TRUE(load(device, hand_package(kTiles, [&](std::uint32_t) { return completes; })).has_value());
    EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));
  }
}

// The thread is the reset's: loading and running the tiles start none, so a
// system that refuses every thread after the reset still runs the package.
TEST_F(ExecutorThread, TheResetStartsTheOnlyThreadTheTilesNeed) {
  int starts = 0;
  sim->set_thread_start([&](std::function<void()> loop) {
    if (++starts > 1) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(loop));
  });
  zur_driver::Device device = ready();
  TileProgram completes;
  completes.code.complete();
  ASSERT_TRUE(load(device, hand_package(kTiles, [&](std::uint32_t) { return completes; })).has_value());
  EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace executor_thread_test
