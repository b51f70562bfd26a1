// The device's tile SRAM against the memory the process has left, read from
// fake /proc and cgroup trees: the shortfall names the device's memory, what
// it needs and what leaves the least room; a device whose autoloader would
// boot more tiles than fit refuses before it takes any SRAM, with that text,
// and loads once the room is there.
#include "zur-sim/device/sram_shortfall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zur-common/memory_shortfall.hpp"
#include "zur-common/process_memory.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-sim/device/sram_reservation.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"

namespace sram_shortfall_test {
namespace {

namespace fs = std::filesystem;
using zur_common::AddressLimits;
using zur_common::ProcessMemory;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;
using zur_sim::device::SramReservation;
using zur_sim::device::TileMemory;
using zur_sim::device::testing::ExecutingDeviceTest;
using zur_sim::device::testing::hand_package;
using zur_sim::device::testing::TileProgram;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// One block of the reservation: what a 64-tile package's SRAM needs.
constexpr std::uint64_t kBlockBytes = SramReservation::kBlockTiles * std::uint64_t{TileMemory::kBytes};

// A process of 200 MiB address space with 4 GiB available on the host, in a
// cgroup v2 whose limit is `cgroup_limit` ("max" for none) and which uses 100 MiB.
ProcessMemory reading(const ScratchDir& scratch, const std::string& cgroup_limit, const AddressLimits& limits) {
  const fs::path proc = scratch.path() / "proc";
  fs::create_directories(proc / "self");
  write_text(proc / "self" / "status", "VmRSS:\t 102400 kB\nVmSize:\t 204800 kB\nVmData:\t 51200 kB\n");
  write_text(proc / "meminfo", "MemAvailable:\t 4194304 kB\n");
  write_text(proc / "self" / "cgroup", "0::/job\n");
  write_text(proc / "self" / "mountinfo",
             "35 30 0:30 / " + (scratch.path() / "unified").string() + " rw,nosuid - cgroup2 cgroup2 rw\n");
  fs::create_directories(scratch.path() / "unified" / "job");
  write_text(scratch.path() / "unified" / "job" / "memory.max", cgroup_limit + "\n");
  write_text(scratch.path() / "unified" / "job" / "memory.current", std::to_string(100 * kMiB) + "\n");
  return zur_common::read_process_memory(proc, limits);
}

TEST(SramShortfall, NamesTheDevicesMemoryWhatItNeedsAndWhatLeavesTheLeastRoom) {
  struct Case {
    std::string what;
    std::string cgroup_limit;
    AddressLimits limits;
    zur_sim::device::SramNeed need;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {"a cgroup of 230 MB and the images of 1,472 tiles", "230000000", {}, {0, 128 * kMiB},
       "the simulated device's tile memory for 1472 tiles needs 128.0 MiB (134217728 bytes), but the memory cgroup "
       "leaves 119.3 MiB (125142400 bytes)"},
      {"the SRAM of 1,472 tiles under an address-space limit", "max",
       {.address_space = 1050000000, .data = std::nullopt}, {23 * kBlockBytes, 0},
       "the simulated device's tile memory for 1472 tiles needs 897.0 MiB (940572672 bytes) of address space, but "
       "the address-space limit of 1001.4 MiB (1050000000 bytes) leaves 801.4 MiB (840284800 bytes)"},
      {"a data limit", "max", {.address_space = std::nullopt, .data = 60 * kMiB}, {kBlockBytes, 0},
       "the simulated device's tile memory for 1472 tiles needs 39.0 MiB (40894464 bytes) of address space, but the "
       "data limit of 60.0 MiB (62914560 bytes) leaves 10.0 MiB (10485760 bytes)"},
      {"the host's available memory", "max", {}, {0, 5000 * kMiB},
       "the simulated device's tile memory for 1472 tiles needs 5000.0 MiB (5242880000 bytes), but the host has "
       "4096.0 MiB (4294967296 bytes) available"},
      // Mapping fills nothing: the cgroup does not count the address space.
      {"the SRAM of every tile in a small cgroup", "230000000", {}, {23 * kBlockBytes, 0}, std::nullopt},
      {"room enough", "230000000", {.address_space = 1050000000, .data = std::nullopt}, {kBlockBytes, 100 * kMiB},
       std::nullopt},
      {"exactly the room", std::to_string(140 * kMiB), {}, {0, 40 * kMiB}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch("sram-shortfall");
    EXPECT_EQ(zur_sim::device::sram_shortfall(c.need, 1472, reading(scratch, c.cgroup_limit, c.limits)), c.text);
  }
  // A reading that knows no room refuses nothing.
  EXPECT_EQ(zur_sim::device::sram_shortfall({std::uint64_t{1} << 50, std::uint64_t{1} << 50}, 1472, ProcessMemory{}),
            std::nullopt);
}

class SramShortfallDevice : public ExecutingDeviceTest {
 protected:
  void SetUp() override {
    ExecutingDeviceTest::SetUp();
    // A reservation kept from an earlier device would already hold the SRAM.
    SramReservation::release_kept();
  }
};

// A 64-tile package maps one block of SRAM (39 MiB) when it boots, fills a
// page of each tile with the boot image (256 KiB), and more with each tile's
// image when it loads. Each step the process has no room for is refused before
// the device takes anything, with the figures; then the same device loads once
// there is room.
TEST_F(SramShortfallDevice, EachStepOfTheLoadIsRefusedBeforeItTakesSramThatDoesNotFit) {
  constexpr std::uint32_t kTiles = 64;
  struct Case {
    std::string what;
    std::uint64_t cgroup_limit;
    AddressLimits limits;
    const char* refusal;  // a pattern
    std::uint32_t bootloaded;
  };
  // The fake process uses 100 MiB of its cgroup and maps 200 MiB.
  const std::vector<Case> cases{
      {"no room for the mapping", 2048 * kMiB, {.address_space = 216 * kMiB, .data = std::nullopt},
       "the simulated device's tile memory for 64 tiles needs 39\\.0 MiB \\(40894464 bytes\\) of address space, "
       "but the address-space limit of 216\\.0 MiB \\(226492416 bytes\\) leaves 16\\.0 MiB \\(16777216 bytes\\)",
       0},
      {"no room for the boot images", 100 * kMiB + 128 * 1024, {},
       "the simulated device's tile memory for 64 tiles needs 0\\.2 MiB \\(262144 bytes\\), but the memory cgroup "
       "leaves 0\\.1 MiB \\(131072 bytes\\)",
       0},
      {"no room for the first batch's images", 100 * kMiB + 260 * 1024, {},
       "the simulated device's tile memory for 64 tiles needs [0-9.]+ MiB \\([0-9]+ bytes\\), but the memory cgroup "
       "leaves 0\\.3 MiB \\(266240 bytes\\)",
       kTiles},
  };
  TileProgram completes;
  completes.code.complete();
  const auto package = hand_package(kTiles, [&](std::uint32_t) { return completes; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ScratchDir scratch("sram-shortfall-device");
    const ProcessMemory tight = reading(scratch, std::to_string(c.cgroup_limit), c.limits);
    sim->set_memory_reading([&] { return tight; });
    zur_driver::Device device = ready();
    std::string refusal;
    try {
      (void)load(device, package);
    } catch (const zur_common::MemoryShortfall& shortfall) {
      refusal = shortfall.what();
    }
    EXPECT_THAT(refusal, ::testing::MatchesRegex(c.refusal));
    EXPECT_EQ(sim->bootloaded_tiles(), c.bootloaded);
    EXPECT_TRUE(sim->loaded_tiles().empty());

    // With the room there, the same device, reset, boots, loads and runs the package.
    const ProcessMemory ample = reading(scratch, std::to_string(2048 * kMiB), {});
    sim->set_memory_reading([&] { return ample; });
    ASSERT_TRUE(device.initialize().has_value());
    const std::vector<std::uint8_t> empty{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
    ASSERT_TRUE(device.replay_configuration(empty).has_value());
    ASSERT_TRUE(load(device, package).has_value());
    EXPECT_EQ(sim->bootloaded_tiles(), kTiles);
    EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));
  }
}

// Tiles that fill most of their SRAM as they run (416 KiB each, 26 MiB for 64
// tiles) in a room that holds their load but not that: the host's wait for
// them ends with the out-of-memory error, taken from the device's own
// thread, instead of the process being killed. With the room there, the same
// device runs them, before and after.
TEST_F(SramShortfallDevice, TilesThatOutgrowTheRoomAsTheyRunEndTheHostsWaitOutOfMemory) {
  constexpr std::uint32_t kTiles = 64;
  constexpr std::uint32_t kFrom = 0x80000;
  constexpr std::uint32_t kFilled = TileMemory::kEnd - kFrom;
  TileProgram fills;
  // fill_zero_u64 clears 48 * r3 + 8 * r4 bytes from r2.
  fills.code.setzi(2, kFrom).setzi(3, kFilled / 48).setzi(4, kFilled % 48 / 8).call("fill_zero_u64").complete();
  const auto package = hand_package(kTiles, [&](std::uint32_t) { return fills; });
  const std::vector<std::uint8_t> empty{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  ScratchDir scratch("sram-growth-device");
  const ProcessMemory ample = reading(scratch, std::to_string(2048 * kMiB), {});
  const ProcessMemory tight = reading(scratch, std::to_string(120 * kMiB), {});

  sim->set_memory_reading([&] { return ample; });
  zur_driver::Device device = ready();
  ASSERT_TRUE(load(device, package).has_value());
  EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));

  // The load is read from this thread and finds the room it needs; the
  // tiles, on the device's threads, find 20 MiB of room, less what the
  // process grew by since their first reading, as a cgroup's room shrinks
  // with the pages its processes take.
  ASSERT_TRUE(device.initialize().has_value());
  ASSERT_TRUE(device.replay_configuration(empty).has_value());
  const std::thread::id host = std::this_thread::get_id();
  std::mutex mutex;
  std::optional<std::uint64_t> resident_before;
  sim->set_memory_reading([&] {
    if (std::this_thread::get_id() == host) return ample;
    std::lock_guard lock(mutex);
    const std::uint64_t resident = zur_common::resident_bytes().value_or(0);
    if (!resident_before) resident_before = resident;
    ProcessMemory now = tight;
    *now.cgroup_room -= std::min(resident > *resident_before ? resident - *resident_before : 0, *now.cgroup_room);
    return now;
  });
  std::string refusal;
  try {
    ASSERT_TRUE(load(device, package).has_value());
    (void)states(device, kTiles);
  } catch (const zur_common::MemoryShortfall& shortfall) {
    refusal = shortfall.what();
  }
  EXPECT_THAT(refusal, ::testing::MatchesRegex("the simulated device's tile memory for 64 tiles needs [0-9.]+ MiB "
                                               "\\([0-9]+ bytes\\) more as the tiles run, but the memory cgroup "
                                               "leaves [0-9.]+ MiB \\([0-9]+ bytes\\)"));

  sim->set_memory_reading([&] { return ample; });
  ASSERT_TRUE(device.initialize().has_value());
  ASSERT_TRUE(device.replay_configuration(empty).has_value());
  ASSERT_TRUE(load(device, package).has_value());
  EXPECT_EQ(states(device, kTiles), std::vector<std::uint32_t>(kTiles, 0));
}

}  // namespace
}  // namespace sram_shortfall_test
