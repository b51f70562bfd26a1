// Shared fixture of the tests that read tile state from the scripted
// simulated device: a fresh device behind "sim:z600" for every test, a clock
// that moves only when looked at or slept on, and a helper that puts a
// package's segments into tile memory as the loader would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-driver/device.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace quorvel_test {

// A configuration capture without writes.
inline const std::vector<std::uint8_t> kEmptyCapture{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};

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

  zur_driver::DeviceClock clock() const {
    return zur_driver::DeviceClock{[t = elapsed, step = step, m = counters] {
                                     std::lock_guard lock(*m);
                                     *t += step;
                                     return std::chrono::steady_clock::time_point(*t);
                                   },
                                   [t = elapsed, s = sleeps, hook = on_sleep, m = counters](std::chrono::nanoseconds d) {
                                     int count = 0;
                                     {
                                       std::lock_guard lock(*m);
                                       *t += d;
                                       count = ++*s;
                                     }
                                     if (*hook) (*hook)(count);
                                   }};
  }
};

class ScriptedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zur_sim::device::register_simulated_backend();
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
  }
  void TearDown() override { EXPECT_EQ(sim->violations(), std::vector<std::string>{}); }

  // The simulated device opened with the stepping clock.
  zur_driver::Device open_device() {
    auto device = zur_driver::Device::open("sim:z600");
    EXPECT_TRUE(device.has_value()) << (device ? "" : device.error().message());
    device->set_clock(clock.clock());
    return std::move(*device);
  }

  // The device opened with the empty capture and the package loaded on it
  // with the stand-in bootloader.
  std::optional<zur_runtime::Runtime> loaded_runtime(const zur_package::Application& app, std::uint32_t mark) {
    auto runtime = zur_runtime::Runtime::open("sim:z600", kEmptyCapture);
    EXPECT_TRUE(runtime.has_value());
    if (!runtime) return std::nullopt;
    EXPECT_TRUE(runtime->load(app, zur_sim::sdk::build_bootloader(), mark).has_value());
    return std::move(*runtime);
  }

  // Every segment's bytes (zero up to its memory size) in its tile's memory.
  void place_segments(const zur_package::Application& app) {
    for (const auto& image : app.tiles) {
      for (const auto& segment : image.segments) {
        for (std::uint32_t at = 0; at + 4 <= segment.memory_size; at += 4) {
          std::uint32_t word = 0;
          for (std::uint32_t b = 0; b < 4 && at + b < segment.data.size(); ++b) {
            word |= std::uint32_t{segment.data[at + b]} << (8 * b);
          }
          sim->set_sram_word(static_cast<std::uint16_t>(image.physical_tile), segment.address + at, word);
        }
      }
    }
  }

  std::shared_ptr<zur_sim::device::SimulatedDevice> sim;
  SteppingClock clock;
};

// Little-endian bytes of words, as segment data.
inline std::vector<std::uint8_t> word_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

// A stopped supervisor (or worker) at `pc` with exception `code`.
inline zur_sim::device::TileContext stopped_context(std::uint32_t state, std::uint32_t pc, std::uint32_t code) {
  zur_sim::device::TileContext c;
  c.state = state;
  c.program_counter = pc;
  c.status = code << 4;
  return c;
}

}  // namespace quorvel_test
