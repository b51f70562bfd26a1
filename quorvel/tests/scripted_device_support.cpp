/*
 * Sets up the simulated device for each test and supplies the clock, package and word helpers that
 * work on it. SetUp installs the device before a test can open it by name, either bare with the
 * stepping clock or as a runtime with a package loaded. The sim member stays the test's direct
 * handle to that same device, used to write tile memory and, in TearDown, to require that no
 * violations were recorded.
 */
#include "quorvel/tests/scripted_device_support.hpp"

#include <string>

#include "zur-package/application.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace quorvel_test {

const std::vector<std::uint8_t> kEmptyCapture{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};

zur_driver::DeviceClock SteppingClock::clock() const {
  // Both closures copy the shared pointers, so they outlive this object and clocks made from it
  // share one time. The step is copied by value, so changing it later does not affect a clock
  // already made.
  return zur_driver::DeviceClock{[t = elapsed, step = step, m = counters] {
                                   std::lock_guard lock(*m);
                                   *t += step;
                                   // Time advances before it is returned: with the default step
                                   // the first look gives 1 ms, not 0.
                                   return std::chrono::steady_clock::time_point(*t);
                                 },
                                 [t = elapsed, s = sleeps, hook = on_sleep, m = counters](std::chrono::nanoseconds d) {
                                   int count = 0;
                                   {
                                     std::lock_guard lock(*m);
                                     *t += d;
                                     // The number is copied under the lock so the hook gets this
                                     // sleep's own count even if another thread sleeps meanwhile.
                                     count = ++*s;
                                   }
                                   // With the lock released, the hook can look at the clock itself
                                   // without deadlocking.
                                   if (*hook) (*hook)(count);
                                 }};
}

void ScriptedDeviceTest::SetUp() {
  zur_sim::device::register_simulated_backend();
  sim = std::make_shared<zur_sim::device::SimulatedDevice>();
  zur_sim::device::install_device(sim);
}

void ScriptedDeviceTest::TearDown() { EXPECT_EQ(sim->violations(), std::vector<std::string>{}); }

zur_driver::Device ScriptedDeviceTest::open_device() {
  auto device = zur_driver::Device::open("sim:z600");
  EXPECT_TRUE(device.has_value()) << (device ? "" : device.error().message());
  device->set_clock(clock.clock());
  return std::move(*device);
}

// Returns nullopt only when opening fails; a failed load fails the test but still hands back the
// runtime.
std::optional<zur_runtime::Runtime> ScriptedDeviceTest::loaded_runtime(const zur_package::Application& app,
                                                                       std::uint32_t mark) {
  auto runtime = zur_runtime::Runtime::open("sim:z600", kEmptyCapture);
  EXPECT_TRUE(runtime.has_value());
  if (!runtime) return std::nullopt;
  EXPECT_TRUE(runtime->load(app, zur_sim::sdk::build_bootloader(), mark).has_value());
  return std::move(*runtime);
}

void ScriptedDeviceTest::place_segments(const zur_package::Application& app) {
  for (const auto& image : app.tiles) {
    for (const auto& segment : image.segments) {
      // The bound is the memory size, not the data size, so the tail is written as zeros. With 6
      // data bytes and a memory size of 12, the word at 4 takes two bytes and the word at 8 is 0.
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

std::vector<std::uint8_t> word_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    // Lowest byte first, matching how place_segments packs words: 0x11223344 becomes 44 33 22 11.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

zur_sim::device::TileContext stopped_context(std::uint32_t state, std::uint32_t pc, std::uint32_t code) {
  zur_sim::device::TileContext c;
  c.state = state;
  c.program_counter = pc;
  // The code sits above the low four status bits, so code 3 gives 0x30.
  c.status = code << 4;
  return c;
}

}  // namespace quorvel_test
