// The device checks handed to session runs: the completion check waits the
// given whole seconds on the device's clock, however long they are, and the
// diagnostics are the device's own failure text.
#include "quorvel/device_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "quorvel/tests/scripted_device_support.hpp"

namespace {

using quorvel_test::stopped_context;

// The physical numbers differ from the positions in the list, so a report of tile 8 shows that
// failures carry the physical number and not index 1.
zur_package::Application two_tiles() {
  zur_package::Application app;
  app.tiles.push_back(zur_package::TileImage{.physical_tile = 2});
  app.tiles.push_back(zur_package::TileImage{.physical_tile = 8});
  return app;
}

class DeviceChecksTest : public quorvel_test::ScriptedDeviceTest {};

// Tile 8 stays in state 1 throughout, so only the deadline can end the wait. The bounds on the
// elapsed time pin the unit of the argument: 2 must mean seconds, with less than 1 ms of
// overshoot, which is 100 clock steps of 10 microseconds.
TEST_F(DeviceChecksTest, CompletionWaitsTheGivenSeconds) {
  clock.step = std::chrono::microseconds(10);
  auto device = open_device();
  sim->set_context(8, 0, stopped_context(1, 0, 0));
  const auto checks = quorvel::device_checks();
  auto r = checks.completion(device, two_tiles(), 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "supervisors did not complete: counts=[1, 1, 0, 0] firstUnexpected=[(8, 1)]");
  EXPECT_GE(*clock.elapsed, std::chrono::seconds(2));
  EXPECT_LT(*clock.elapsed, std::chrono::seconds(2) + std::chrono::milliseconds(1));
  EXPECT_THAT(checks.diagnostics(device, two_tiles()),
              ::testing::StartsWith("counts=[1, 1, 0, 0] firstUnexpected=[(8, 1)] contexts=[(8, 1, "));
}

// 9'223'372'036 is the largest whole number of seconds that fits in signed 64-bit nanoseconds, and
// the second value is far beyond it. A deadline that wrapped round would lie in the past and
// report tile 8 at once.
TEST_F(DeviceChecksTest, TimeoutsBeyondTheClockWaitInsteadOfExpiring) {
  auto device = open_device();
  sim->set_context(8, 0, stopped_context(1, 0, 0));
  *clock.on_sleep = [this](int sleeps) {
    // Tile 8 loses its stopped context at the second sleep, which lets the wait end in success.
    if (sleeps == 2) sim->set_context(8, 0, zur_sim::device::TileContext{});
  };
  for (std::uint64_t seconds : {std::uint64_t{9'223'372'036}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(seconds);
    *clock.sleeps = 0;
    // The hook cleared this context in the previous round, so it has to be set again or the second
    // timeout would have nothing to wait for.
    sim->set_context(8, 0, stopped_context(1, 0, 0));
    auto r = quorvel::device_checks().completion(device, two_tiles(), seconds);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*clock.sleeps, 2);
  }
}

}  // namespace
