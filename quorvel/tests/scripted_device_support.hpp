// Shared fixture of the tests that read tile state from the scripted
// simulated device: a fresh device behind "sim:z600" for every test, a clock
// that moves only when looked at or slept on, and a helper that puts a
// package's segments into tile memory as the loader would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zur-driver/device.hpp"
#include "zur-runtime/runtime.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace zur_package {
struct Application;
}  // namespace zur_package

namespace quorvel_test {

// A configuration capture without writes.
extern const std::vector<std::uint8_t> kEmptyCapture;

// Every look advances the time by `step`, every sleep by its duration; a
// test may act on each sleep (a tile finishing while the host waits). The
// stress run's watchdog looks at the device's clock from a second thread, so
// the counters move under a lock; the sleep hook runs outside it.
struct SteppingClock {
  std::chrono::nanoseconds step = std::chrono::milliseconds(1);
  std::shared_ptr<std::chrono::nanoseconds> elapsed = std::make_shared<std::chrono::nanoseconds>(0);
  std::shared_ptr<int> sleeps = std::make_shared<int>(0);
  std::shared_ptr<std::function<void(int)>> on_sleep = std::make_shared<std::function<void(int)>>();
  std::shared_ptr<std::mutex> counters = std::make_shared<std::mutex>();

  zur_driver::DeviceClock clock() const;
};

class ScriptedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The simulated device opened with the stepping clock.
  zur_driver::Device open_device();

  // The device opened with the empty capture and the package loaded on it
  // with the stand-in bootloader.
  std::optional<zur_runtime::Runtime> loaded_runtime(const zur_package::Application& app, std::uint32_t mark);

  // Every segment's bytes (zero up to its memory size) in its tile's memory.
  void place_segments(const zur_package::Application& app);

  std::shared_ptr<zur_sim::device::SimulatedDevice> sim;
  SteppingClock clock;
};

// Little-endian bytes of words, as segment data.
std::vector<std::uint8_t> word_bytes(const std::vector<std::uint32_t>& words);

// A stopped supervisor (or worker) at `pc` with exception `code`.
zur_sim::device::TileContext stopped_context(std::uint32_t state, std::uint32_t pc, std::uint32_t code);

}  // namespace quorvel_test
