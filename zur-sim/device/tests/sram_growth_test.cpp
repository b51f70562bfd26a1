// The pages the tiles make present as they run, taken from the room: one
// reading of the room lets the tiles take a step of pages, a page the room
// cannot hold beside the host's share is refused with the out-of-memory error
// and left unwritten, and a tile's memory counts each of its pages once until
// it is cleared.
#include "zur-sim/device/sram_growth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zur-common/memory_shortfall.hpp"
#include "zur-common/process_memory.hpp"
#include "zur-sim/device/sram_reservation.hpp"
#include "zur-sim/device/tile_memory.hpp"

namespace sram_growth_test {
namespace {

using zur_common::ProcessMemory;
using zur_sim::device::SramGrowth;
using zur_sim::device::SramReservation;
using zur_sim::device::TileMemory;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kBeside = SramGrowth::kHostBesideBytes;

// A growth whose room is `room` in a memory cgroup, counting its readings.
struct FakeRoom {
  std::uint64_t room = 0;
  int readings = 0;
  SramGrowth growth;

  explicit FakeRoom(std::uint64_t bytes) : room(bytes) {
    growth.set_reading([this] {
      ++readings;
      ProcessMemory memory;
      memory.cgroup_room = room;
      return memory;
    });
    growth.set_tiles(64);
  }
};

// The message of the refusal of `bytes`, or "" when they were taken.
std::string refusal(SramGrowth &growth, std::uint64_t bytes) {
  try {
    growth.take(bytes);
    return "";
  } catch (const zur_common::MemoryShortfall &shortfall) {
    return shortfall.what();
  }
}

TEST(SramGrowth, EachReadingOfTheRoomGrantsAStepAndARefusalNamesTheFigures) {
  FakeRoom fake(kBeside + 40 * kMiB);
  // Pages a load writes are the loader's to fit: nothing is read or refused.
  fake.growth.take(100 * kMiB);
  EXPECT_EQ(fake.readings, 0);

  fake.growth.start_taking();
  fake.growth.take(kMiB);
  EXPECT_EQ(fake.readings, 1);
  // The rest of the step needs no reading of its own.
  fake.growth.take(SramGrowth::kStepBytes - kMiB);
  EXPECT_EQ(fake.readings, 1);
  fake.growth.take(kMiB);
  EXPECT_EQ(fake.readings, 2);

  // A room of less than a step grants what it holds beside the host's share.
  fake.room = kBeside + 3 * kMiB;
  fake.growth.start_taking();
  fake.growth.take(2 * kMiB);
  fake.growth.take(kMiB);
  EXPECT_EQ(fake.readings, 3);
  fake.room = kBeside + kMiB;
  EXPECT_EQ(refusal(fake.growth, 2 * kMiB),
            "the simulated device's tile memory for 64 tiles needs 18.0 MiB "
            "(18874368 bytes) more as the tiles run, "
            "but the memory cgroup leaves 17.0 MiB (17825792 bytes)");
  // Refused, the room is read once more after the heaps had their chance to
  // give back.
  EXPECT_EQ(fake.readings, 5);

  // A reading that knows no room refuses nothing.
  fake.growth.set_reading([] { return ProcessMemory{}; });
  fake.growth.start_taking();
  EXPECT_EQ(refusal(fake.growth, 200 * kMiB), "");
}

TEST(SramGrowth, ATilesMemoryTakesEachPageOnceUntilItIsCleared) {
  const std::uint64_t page = std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  FakeRoom fake(kBeside + 2 * page);
  fake.growth.start_taking();
  SramReservation reservation(1);
  TileMemory memory = reservation.tile(0, &fake.growth);

  // A block across a page boundary takes both pages; written again, none.
  const std::uint32_t boundary = 0x60000;
  const std::vector<std::uint8_t> block(64, 0xAB);
  memory.write(boundary - 32, block);
  EXPECT_EQ(fake.readings, 1);
  fake.room = kBeside;
  memory.write(boundary - 32, block);
  EXPECT_TRUE(memory.store32(boundary + 8, 7));
  (void)memory.mutable_view(boundary - 16, 32);
  EXPECT_EQ(fake.readings, 1);

  // A third page does not fit: every kind of write is refused and writes
  // nothing.
  const std::uint32_t third = boundary + static_cast<std::uint32_t>(page);
  EXPECT_THROW(memory.store32(third, 1), zur_common::MemoryShortfall);
  EXPECT_THROW(memory.write(third, block), zur_common::MemoryShortfall);
  EXPECT_THROW((void)memory.mutable_view(third, 4), zur_common::MemoryShortfall);
  EXPECT_THROW(memory.prepare_write(third, 4), zur_common::MemoryShortfall);
  EXPECT_EQ(memory.load32(third), 0u);

  // Cleared, the pages are given back: writing them takes them again.
  memory.clear();
  EXPECT_THROW(memory.write(boundary - 32, block), zur_common::MemoryShortfall);
  fake.room = kBeside + 2 * page;
  memory.write(boundary - 32, block);
  EXPECT_EQ(memory.load32(boundary), 0xABABABABu);
}

}  // namespace
}  // namespace sram_growth_test
