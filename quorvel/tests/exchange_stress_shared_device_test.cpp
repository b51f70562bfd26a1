// The stress run's two threads on one device: the watchdog reads the live
// exchange state of the transfers' tiles while the main thread polls the same
// tiles in the completion wait. Both go through multi-register debug
// sequences (stop check, debug instructions, scratch-register save and
// restore), so each operation must run whole before the other thread's next
// one: every read returns what a lone reader sees and the device records no
// out-of-order access. Run it under ThreadSanitizer too (CONTRIBUTING.md).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/diagnose_completion.hpp"
#include "quorvel/exchange_stress/stress_package.hpp"
#include "quorvel/tests/scripted_device_support.hpp"
#include "zur-exchange/topology.hpp"

namespace {

constexpr std::uint32_t kSharedLabel = 0x4C010;
constexpr std::uint32_t kSharedStateWord = 0x58000;
constexpr std::uint32_t kSharedInvalidPc = 10;
constexpr std::uint16_t kSharedTiles = 8;

class ExchangeStressSharedDevice : public quorvel_test::ScriptedDeviceTest {};

TEST_F(ExchangeStressSharedDevice, WatchdogReadsAndCompletionPollsEachRunWhole) {
  const auto topology = zur_exchange::Topology::z600();
  // Logical tiles 0..7 take part in one transfer; every one of them waits at
  // the completion label with its completion word still 0, so each pass of
  // the completion wait reads its status, program counter and that word.
  quorvel::exchange_stress::StressPackage package;
  package.active_tiles = kSharedTiles;
  quorvel::exchange_stress::Transfer transfer;
  transfer.source = 0;
  std::vector<std::uint16_t> physical;
  for (std::uint16_t t = 0; t < kSharedTiles; ++t) {
    physical.push_back(topology.physical(t).value());
    if (t > 0) transfer.destinations.push_back(t);
    transfer.addresses.push_back(0x60000);
  }
  package.transfers = {transfer};
  auto& app = package.application;
  app.debug_symbols.push_back({"tarnwick_static_completed", kSharedLabel});
  for (std::uint16_t t = 0; t < kSharedTiles; ++t) {
    zur_package::TileImage image;
    image.physical_tile = physical[t];
    image.runtime_state_address = kSharedStateWord;
    app.tiles.push_back(image);
  }

  // Both threads look at the device's clock; only the completion wait sleeps.
  clock.step = std::chrono::microseconds(1);
  auto device = open_device();
  for (std::uint16_t t = 0; t < kSharedTiles; ++t) {
    auto supervisor = quorvel_test::stopped_context(3, kSharedLabel, kSharedInvalidPc);
    supervisor.m[0] = 0xA000u + t;
    supervisor.m[1] = 0xB000u + t;
    sim->set_context(physical[t], 0, supervisor);
    sim->set_exchange_state(physical[t], t, 0x100u + t);
    sim->set_sram_word(physical[t], kSharedStateWord, 0);
  }

  // What a lone reader sees.
  const std::string alone = quorvel::exchange_stress::live_exchange_state(package, device);
  ASSERT_NE(alone.find("status=Some(Ok(160)) pc=Some(Ok(" + std::to_string(kSharedLabel) + "))"), std::string::npos)
      << alone;
  const auto unfinished = quorvel::diagnose_completion(device, app, std::chrono::nanoseconds(0));
  ASSERT_FALSE(unfinished.has_value());

  std::atomic<bool> done = false;
  std::promise<void> first_read;
  std::vector<std::string> differing;
  std::atomic<int> reads = 0;
  std::thread watchdog([&] {
    do {
      std::string live = quorvel::exchange_stress::live_exchange_state(package, device);
      if (live != alone && differing.size() < 4) differing.push_back(std::move(live));
      if (++reads == 1) first_read.set_value();
    } while (!done.load());
  });
  first_read.get_future().wait();
  // Poll again until the watchdog has read beside a poll: on a busy machine
  // its thread may not be scheduled at all during one 20 ms wait.
  auto polled = quorvel::diagnose_completion(device, app, std::chrono::milliseconds(20));
  while (reads.load() < 2) polled = quorvel::diagnose_completion(device, app, std::chrono::milliseconds(20));
  done = true;
  watchdog.join();

  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error().message, unfinished.error().message);
  EXPECT_EQ(differing, std::vector<std::string>{});
  EXPECT_GT(reads.load(), 1);
  // Every context stayed where it was, with its scratch registers put back
  // and no stop request left behind.
  for (std::uint16_t t = 0; t < kSharedTiles; ++t) {
    SCOPED_TRACE(t);
    const auto supervisor = sim->context(physical[t], 0);
    EXPECT_EQ(supervisor.state, 3u);
    EXPECT_EQ(supervisor.program_counter, kSharedLabel);
    EXPECT_EQ(supervisor.m[0], 0xA000u + t);
    EXPECT_EQ(supervisor.m[1], 0xB000u + t);
    EXPECT_EQ(device.read_register(0x30000 + physical[t] * 0x40u + 4), 0u);
  }
  // The fixture's teardown checks that the device recorded no violation.
}

}  // namespace
