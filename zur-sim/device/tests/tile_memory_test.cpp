// Tile SRAM: its accesses and bounds, and its cost: untouched memory reads as
// zero without taking pages, a write takes only the pages it touches, and
// clearing gives them back.
#include "zur-sim/device/tile_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace tile_memory_test {
namespace {

using zur_sim::device::TileMemory;

constexpr std::uint32_t kBase = TileMemory::kBase;
constexpr std::uint32_t kEnd = TileMemory::kEnd;

// Pages of the memory the process holds.
std::size_t resident_pages(const TileMemory& memory) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto bytes = memory.view(kBase, TileMemory::kBytes);
  std::vector<unsigned char> resident(bytes.size() / page);
  EXPECT_EQ(::mincore(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), resident.data()), 0);
  std::size_t count = 0;
  for (unsigned char r : resident) count += r & 1;
  return count;
}

TEST(TileMemory, WordAndHalfwordAccessesInsideSramOnly) {
  TileMemory memory;
  struct Case {
    std::uint32_t address, bytes;
    bool inside;
  };
  const std::vector<Case> cases{
      {kBase, 4, true},       {kEnd - 4, 4, true},     {kEnd - 2, 2, true},  {0x60002, 2, true},
      {kBase - 4, 4, false},  {kEnd, 4, false},        {0x60002, 4, false},  {0x60001, 2, false},
      {0xFFFFFFFC, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::uint32_t value = c.bytes == 4 ? 0xC0DE0000u | c.bytes : 0xBEEFu;
    EXPECT_EQ(memory.store(c.address, c.bytes, value), c.inside);
    EXPECT_EQ(memory.load(c.address, c.bytes), c.inside ? std::optional(value) : std::nullopt);
  }
}

TEST(TileMemory, UntouchedReadsZeroAndOnlyTouchedPagesTakeMemory) {
  TileMemory memory;
  EXPECT_EQ(resident_pages(memory), 0u);
  // A block across a page boundary takes the two pages it touches.
  std::vector<std::uint8_t> block(64);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i + 1);
  memory.write(0x60000 - 32, block);
  EXPECT_EQ(resident_pages(memory), 2u);

  std::vector<std::uint8_t> back(128, 0xEE);
  memory.read(0x60000 - 64, back);
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i], i < 32 || i >= 96 ? 0 : i - 31) << i;
  }
  EXPECT_EQ(memory.load32(kEnd - 4), 0u);

  // Clearing gives every page back; the memory reads as zero again.
  memory.clear();
  EXPECT_EQ(resident_pages(memory), 0u);
  EXPECT_EQ(memory.load32(0x60000), 0u);
}

TEST(TileMemory, AMoveTakesTheContent) {
  TileMemory memory;
  ASSERT_TRUE(memory.store32(0x70000, 0x12345678));
  TileMemory moved(std::move(memory));
  EXPECT_EQ(moved.load32(0x70000), 0x12345678u);
  TileMemory assigned;
  ASSERT_TRUE(assigned.store32(0x70000, 1));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.load32(0x70000), 0x12345678u);
}

// Tiles run on different threads at once, each touching only its own memory.
TEST(TileMemory, TilesOnDifferentThreadsKeepTheirOwnBytes) {
  std::vector<TileMemory> tiles(8);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < tiles.size(); ++t) {
    threads.emplace_back([&memory = tiles[t], t] {
      for (std::uint32_t a = kBase; a < kEnd; a += 4096) memory.store32(a, t * 0x10000 + (a >> 12));
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::uint32_t t = 0; t < tiles.size(); ++t) {
    for (std::uint32_t a = kBase; a < kEnd; a += 4096) ASSERT_EQ(tiles[t].load32(a), t * 0x10000 + (a >> 12));
  }
}

}  // namespace
}  // namespace tile_memory_test
