// A tile that never finishes on the executing simulated device, which runs its
// tiles on its own threads as hardware does: the completion wait's deadline
// passes on the real clock while the tile still runs, and the failure names
// the tile by the state its debug block shows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quorvel/diagnose_completion.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"

namespace completion_timeout_on_executing_device_test {

namespace {

using namespace std::chrono_literals;
namespace sim_testing = zur_sim::device::testing;

// The loader takes whole batches of 64 tiles.
constexpr std::uint32_t kTiles = 64;
constexpr std::uint16_t kLoopingTile = 5;
constexpr std::uint32_t kCounter = 0x60000;

// Tile 5 counts in a word of its memory for ever; the others complete.
sim_testing::TileProgram program(std::uint32_t t) {
  sim_testing::TileProgram p;
  if (t != kLoopingTile) {
    p.code.complete();
    return p;
  }
  p.code.setzi(1, 0).setzi(2, kCounter);
  const std::uint32_t loop = p.code.here();
  // r1 += 1; store r1 at r2; back to the increment.
  p.code.word(0x22110001).word(0x4F21F000).jump(loop);
  return p;
}

class CompletionTimeoutOnExecutingDeviceTest : public sim_testing::ExecutingDeviceTest {};

TEST_F(CompletionTimeoutOnExecutingDeviceTest, ALoopingTileIsReportedByTheTimeoutWhileItRuns) {
  zur_driver::Device device = ready();
  // The fake clock waits for a quiescent device, which this one never is.
  device.set_clock(zur_driver::DeviceClock::system());
  const auto app = sim_testing::hand_package(kTiles, program);
  ASSERT_TRUE(load(device, app).has_value());
  const auto r = quorvel::diagnose_completion(device, app, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "supervisors did not complete: counts=[63, 1, 0, 0] firstUnexpected=[(5, 1)]");
  // The device ran on through the wait and runs on after it.
  // On a loaded machine its thread may not run for a while: wait for it.
  const std::uint32_t first = *device.read_tile_word(kLoopingTile, kCounter);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::uint32_t later = first;
  while (later == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    later = *device.read_tile_word(kLoopingTile, kCounter);
  }
  EXPECT_GT(later, first);
}

}  // namespace

}  // namespace completion_timeout_on_executing_device_test
