// The executing tier end to end: hand-built packages loaded through the
// driver's loader onto an executing device, which boots every tile through the
// runtime's start, runs the programs in supersteps and answers the driver's
// tile debug reads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "zur-common/testing/logged_events.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"

namespace zur_sim::device::testing {
namespace {

using zur_driver::TileException;

constexpr std::uint32_t kTiles = 64;

TileProgram completes() {
  TileProgram p;
  p.code.complete();
  return p;
}

class ExecutingDevice : public ExecutingDeviceTest {
 protected:
  std::vector<std::uint32_t> completion_words(const zur_driver::Device& device, std::uint32_t tiles) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t t = 0; t < tiles; ++t) out.push_back(*device.read_tile_word(static_cast<std::uint16_t>(t), kCompletionWord));
    return out;
  }
  TileException exception_of(const zur_driver::Device& device, std::uint16_t tile) {
    return zur_driver::tile_exception_of_status(*device.read_tile_context_status(tile, 0));
  }
};

TEST_F(ExecutingDevice, EveryTileBootsRunsItsProgramAndCompletes) {
  zur_driver::Device device = ready();
  ASSERT_TRUE(load(device, hand_package(kTiles, [](std::uint32_t) { return completes(); })).has_value());
  EXPECT_EQ(sim->initial_mark(), 1u);
  EXPECT_EQ(*device.read_config(zur_driver::REG_HSP_MARK), 0u);
  EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));
  EXPECT_EQ(completion_words(device, kTiles), std::vector<std::uint32_t>(kTiles, 1));
  // The start routine left the stack pointer at the top of the worker stacks.
  EXPECT_EQ(*device.read_tile_m_register(17, 0, 11), 0x586E0u);
  EXPECT_EQ(*device.read_tile_m_register(17, 0, 10), 0u);
  // Reads through the inactive supervisor leave it inactive.
  EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));
  EXPECT_TRUE(sim->faults().empty());
}

TEST_F(ExecutingDevice, CompletionLabelStopsEveryTileThereWithAnInvalidProgramCounter) {
  zur_driver::Device device = ready("sim:z600,completion=label");
  ASSERT_TRUE(load(device, hand_package(kTiles, [](std::uint32_t) { return completes(); })).has_value());
  EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 3));
  for (std::uint16_t t : {0, 31, 63}) {
    EXPECT_EQ(*device.read_tile_program_counter(t, 0), symbol("tarnwick_static_completed"));
    EXPECT_EQ(exception_of(device, t), TileException::InvalidProgramCounter);
  }
  EXPECT_EQ(completion_words(device, kTiles), std::vector<std::uint32_t>(kTiles, 1));
  EXPECT_TRUE(sim->faults().empty());
}

TEST_F(ExecutingDevice, LoadFailsAtTheInitialSyncWhenTheTilesNeverTakeTheMark) {
  struct Case {
    std::string name, path;
    std::uint32_t initial_mark;
    std::vector<TileFault> faults;
  };
  const std::vector<Case> cases{
      {"wrong initial mark", "sim:z600", 2, {}},
      {"corrupted boot word of tile 5", "sim:z600,flip=5@0x4C010^0xFF000000", 0,
       {{5, TileException::InvalidInstruction, 0x4C010, "unknown instruction word"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    zur_driver::Device device = ready(c.path);
    auto loaded = load(device, hand_package(kTiles, [](std::uint32_t) { return completes(); }), c.initial_mark);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(),
              fmt::format("device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, "
                          "observed {}",
                          c.initial_mark == 0 ? 1 : c.initial_mark));
    EXPECT_EQ(sim->faults(), c.faults);
    EXPECT_EQ(sim->initial_mark(), std::nullopt);
  }
}

TEST_F(ExecutingDevice, CorruptedJumpWordLeavesTileFiveStoppedAtProgramCounterZero) {
  // The program's last word is the jump into the completion routine; as a
  // Return it jumps through r10, which is 0.
  TileProgram program = completes();
  const std::uint32_t jump_word = program.code.base + 4 * static_cast<std::uint32_t>(program.code.words.size() - 1);
  zur_driver::Device device = ready(fmt::format("sim:z600,threads=2,flip=5@0x{:x}^0x{:x}", jump_word, 0x43000000 ^ 0x43A00000));
  ASSERT_TRUE(load(device, hand_package(kTiles, [&](std::uint32_t) { return program; })).has_value());
  auto s = states(device, kTiles);
  EXPECT_EQ(std::count(s.begin(), s.end(), 0u), kTiles - 1);
  EXPECT_EQ(s[5], 2u);
  EXPECT_EQ(*device.read_tile_program_counter(5, 0), 0u);
  EXPECT_EQ(exception_of(device, 5), TileException::InvalidProgramCounter);
  EXPECT_EQ(*device.read_tile_word(5, kCompletionWord), 0u);
  EXPECT_EQ(sim->faults(), (std::vector<TileFault>{{5, TileException::InvalidProgramCounter, 0,
                                                    "program counter outside executable memory"}}));
}

TEST_F(ExecutingDevice, CheckpointsStopEveryTileAndTheResumeSequenceContinues) {
  TileProgram program;
  program.code.word(0x41801000).word(0x41801001).word(0x41801000).complete();
  zur_driver::Device device = ready();
  ASSERT_TRUE(load(device, hand_package(kTiles, [&](std::uint32_t) { return program; })).has_value());
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 2));
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      EXPECT_EQ(exception_of(device, t), k % 2 == 0 ? TileException::PatchedBreak0 : TileException::PatchedBreak1);
      auto pc = device.read_tile_program_counter(t, 0);
      ASSERT_EQ(pc, kCodeAddress + 4 * k);
      ASSERT_TRUE(device.write_tile_word_from_stopped_context(t, 0, *pc, 0x19E00000).has_value());
      ASSERT_TRUE(device.clear_tile_exception(t, 0).has_value());
    }
  }
  EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));
  EXPECT_EQ(completion_words(device, kTiles), std::vector<std::uint32_t>(kTiles, 1));
  EXPECT_TRUE(sim->faults().empty());
}

TEST_F(ExecutingDevice, CycleSamplesDifferByTheDocumentedCostsForAnyThreadCount) {
  TileProgram program;
  program.code.setzi(2, 0x60000).call("tarnwick_static_sample_cycle");
  program.code.word(0x40A00009);  // delay 10
  program.code.setzi(2, 0x61000).setzi(3, 0x62000).setzi(4, 4).call("static_copy_u32");
  program.code.setzi(2, 0x60004).call("tarnwick_static_sample_cycle").complete();
  for (std::string path : {"sim:z600,threads=1", "sim:z600,threads=3", "sim:z600"}) {
    SCOPED_TRACE(path);
    SetUp();
    zur_driver::Device device = ready(path);
    ASSERT_TRUE(load(device, hand_package(kTiles, [&](std::uint32_t) { return program; })).has_value());
    for (std::uint16_t t : {0, 40}) {
      // Boot jump and start (3 cycles), the initial barrier (+600), setzi and call.
      EXPECT_EQ(sim->sram_word(t, 0x60000), 605u);
      // Sample 12, delay 10, three setzi and a call, a 16-byte copy (2 + 288), setzi and call.
      EXPECT_EQ(sim->sram_word(t, 0x60004) - sim->sram_word(t, 0x60000), 318u);
    }
  }
}

TEST_F(ExecutingDevice, BarriersReleaseAtTheLatestArrivalAndIdleMarkersSkipThem) {
  // Even tiles wait at two barriers; odd tiles skip the first and join the second.
  auto program = [](std::uint32_t t) {
    TileProgram p;
    if (t % 2 == 0) {
      p.code.word(0x40A00000 | t).word(0x41800001).word(0x40A00004).word(0x41800001);
    } else {
      p.code.word(0x40C00001).word(0x40A00000 | t).word(0x41800002);
    }
    p.code.setzi(2, 0x60000).call("tarnwick_static_sample_cycle").complete();
    return p;
  };
  zur_driver::Device device = ready();
  ASSERT_TRUE(load(device, hand_package(kTiles, program)).has_value());
  // First barrier: tile 62 arrives last at 603 + 63 + 1 = 667, released at 1267;
  // the even tiles reach the second at 1273, after every odd one (tile 63 at 669).
  for (std::uint16_t t = 0; t < kTiles; ++t) EXPECT_EQ(sim->sram_word(t, 0x60000), 1873u + 2) << t;
  EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));
}

TEST_F(ExecutingDevice, RunawayTileIsParkedAndTheInitialSyncTimesOut) {
  // Tile 3's boot jump jumps to itself.
  const std::uint32_t entry = linked_runtime().entry;
  sim->set_runaway_limit(1000);
  zur_driver::Device device = ready(fmt::format("sim:z600,flip=3@0x4C010^0x{:x}", entry ^ 0x4C010));
  std::expected<void, zur_driver::DriverError> loaded;
  auto events = zur_common::testing::logged_events("error", [&] {
    loaded = load(device, hand_package(kTiles, [](std::uint32_t) { return completes(); }));
  });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().message().find("application initial sync"), std::string::npos);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("tile parked after running away"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("tile=3"), std::string::npos) << events[0];
  EXPECT_EQ(*device.tile_context_state(3, 0), 1u);
  EXPECT_EQ(*device.read_tile_program_counter(3, 0), 0x4C010u);
  // Reading it stopped and released it; it is still running and still parked.
  EXPECT_EQ(*device.tile_context_state(3, 0), 1u);
  EXPECT_EQ(*device.read_tile_program_counter(3, 0), 0x4C010u);
  EXPECT_TRUE(sim->faults().empty());
}

// Tile 3 counts in the word at 0x60000 for ever; the others complete.
TileProgram counts_for_ever(std::uint32_t t) {
  if (t != 3) return completes();
  TileProgram p;
  p.code.setzi(1, 0).setzi(2, 0x60000);
  const std::uint32_t loop = p.code.here();
  // r1 += 1; store r1 at r2; back to the increment.
  p.code.word(0x22110001).word(0x4F21F000).jump(loop);
  return p;
}

// The device runs its tiles on its own threads once the register write lets
// them go, as hardware does: the load returns while tile 3 still counts, the
// host watches it count through debug reads on the real clock, and closing
// the device stops it where it stands. On one thread too, the looping tile
// leaves the others their turn.
TEST_F(ExecutingDevice, ATileThatNeverStopsKeepsRunningWhileTheHostReadsItAndCloseStopsIt) {
  for (const char* path : {"sim:z600", "sim:z600,threads=1"}) {
    SCOPED_TRACE(path);
    SetUp();
    {
      zur_driver::Device device = ready(path);
      // The fake clock waits for a quiescent device, which this one never is.
      device.set_clock(zur_driver::DeviceClock::system());
      ASSERT_TRUE(load(device, hand_package(kTiles, counts_for_ever)).has_value());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::vector<std::uint32_t> s;
      for (;;) {
        s.clear();
        for (std::uint16_t t = 0; t < kTiles; ++t) s.push_back(*device.tile_context_state(t, 0));
        if (std::count(s.begin(), s.end(), 0u) == kTiles - 1 || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(std::count(s.begin(), s.end(), 0u), kTiles - 1);
      EXPECT_EQ(s[3], 1u);
      // It counts on while the host waits; on a loaded machine its thread
      // may not run for a while, so the host waits up to the deadline.
      const std::uint32_t first = *device.read_tile_word(3, 0x60000);
      std::uint32_t later = first;
      while (later == first && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        later = *device.read_tile_word(3, 0x60000);
      }
      EXPECT_GT(later, first);
      // Reading it stopped and released it: it runs on inside its loop.
      EXPECT_EQ(*device.tile_context_state(3, 0), 1u);
      const std::uint32_t pc = *device.read_tile_program_counter(3, 0);
      EXPECT_GE(pc, kCodeAddress + 8);
      EXPECT_LE(pc, kCodeAddress + 16);
    }
    // Closed: nothing runs any more, and the observations (which wait for a
    // quiescent device) answer.
    EXPECT_FALSE(sim->is_open());
    const std::uint32_t stopped = sim->sram_word(3, 0x60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim->sram_word(3, 0x60000), stopped);
    EXPECT_TRUE(sim->faults().empty());
    EXPECT_EQ(sim->context(3, 0).state, 1u);
    EXPECT_GT(sim->tile_cycles(3), sim->tile_cycles(2));
    TearDown();
  }
}

TEST_F(ExecutingDevice, FailedWordComparisonStopsTheTileThatThenNeverCompletes) {
  auto program = [](std::uint32_t t) {
    TileProgram p;
    p.data = {{0x60000, {1, 2}}, {0x60100, {1, t == 2 ? 3u : 2u}}};
    p.code.setzi(2, 0x60000).setzi(3, 0x60000).setzi(4, 0x60100).setzi(5, 2);
    p.code.call("static_assert_equal_u32").complete();
    return p;
  };
  std::expected<void, zur_driver::DriverError> loaded;
  zur_driver::Device device = ready();
  auto events = zur_common::testing::logged_events("error", [&] { loaded = load(device, hand_package(kTiles, program)); });
  ASSERT_TRUE(loaded.has_value());
  auto s = states(device, kTiles);
  EXPECT_EQ(std::count(s.begin(), s.end(), 0u), kTiles - 1);
  EXPECT_EQ(s[2], 2u);
  EXPECT_EQ(exception_of(device, 2), TileException::DataBreak);
  EXPECT_EQ(*device.read_tile_word(2, kCompletionWord), 0u);
  ASSERT_EQ(sim->faults().size(), 1u);
  EXPECT_EQ(sim->faults()[0].tile, 2u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("tile fault"), std::string::npos) << events[0];
}

TEST_F(ExecutingDevice, ExchangeStateWordsMirrorTheirControlRegisters) {
  TileProgram program;
  program.code.setzi(8, 0x55).word(0x438080A2).setzi(8, 0x66).word(0x438080A8).complete();
  zur_driver::Device device = ready();
  ASSERT_TRUE(load(device, hand_package(kTiles, [&](std::uint32_t) { return program; })).has_value());
  EXPECT_EQ(device.tile_exchange_state(9), (std::pair<std::uint32_t, std::uint32_t>{0x55, 0x66}));
}

TEST_F(ExecutingDevice, ResetClearsTheTilesOfTheRunBefore) {
  zur_driver::Device device = ready();
  TileProgram broken;
  broken.code.word(0);
  ASSERT_TRUE(load(device, hand_package(kTiles, [&](std::uint32_t) { return broken; })).has_value());
  ASSERT_EQ(sim->faults().size(), kTiles);
  ASSERT_TRUE(device.initialize().has_value());
  EXPECT_TRUE(sim->faults().empty());
  EXPECT_EQ(sim->sram_word(7, kCodeAddress), 0u);
  EXPECT_EQ(sim->sram_word(7, 0x4C010), 0u);
  EXPECT_EQ(sim->context(7, 0).state, 0u);
  EXPECT_EQ(sim->tile_cycles(7), 0u);
  std::vector<std::uint8_t> empty{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  ASSERT_TRUE(device.replay_configuration(empty).has_value());
  ASSERT_TRUE(load(device, hand_package(kTiles, [](std::uint32_t) { return completes(); })).has_value());
  EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));
}

}  // namespace
}  // namespace zur_sim::device::testing
