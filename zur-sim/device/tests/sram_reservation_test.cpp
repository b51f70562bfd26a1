// A device's tile SRAM reservation: each tile's share is its own, and a
// reservation given back serves a later device zeroed, its pages still present.
#include "zur-sim/device/sram_reservation.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace sram_reservation_test {
namespace {

using zur_sim::device::SramReservation;
using zur_sim::device::TileMemory;

constexpr std::uint32_t kTiles = 16;

// Whether every page of the tile's SRAM from `address` on for `bytes` is present.
bool present(const TileMemory& memory, std::uint32_t address, std::uint32_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto range = memory.view(address, bytes);
  std::vector<unsigned char> resident(bytes / page);
  EXPECT_EQ(::mincore(const_cast<std::uint8_t*>(range.data()), range.size(), resident.data()), 0);
  for (unsigned char r : resident) {
    if ((r & 1) == 0) return false;
  }
  return true;
}

TEST(SramReservation, TilesKeepTheirOwnBytes) {
  auto reservation = SramReservation::take(kTiles);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    TileMemory memory = reservation->tile(t);
    ASSERT_TRUE(memory.store32(TileMemory::kBase, t + 1));
    ASSERT_TRUE(memory.store32(TileMemory::kEnd - 4, t + 100));
  }
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    EXPECT_EQ(reservation->tile(t).load32(TileMemory::kBase), t + 1);
    EXPECT_EQ(reservation->tile(t).load32(TileMemory::kEnd - 4), t + 100);
  }
  SramReservation::give_back(std::move(reservation), kTiles);
}

// What the earlier user stored reads as zero, on the very pages it used: a
// load onto the later device copies into memory the kernel need not hand out again.
TEST(SramReservation, AReservationGivenBackIsTakenAgainZeroedAndPresent) {
  auto reservation = SramReservation::take(kTiles);
  const std::uint8_t* first_tile = reservation->tile(0).view(TileMemory::kBase, 4).data();
  const std::vector<std::uint8_t> image(3 * 4096 + 100, 0x5A);
  for (std::uint32_t t : {0u, 7u, kTiles - 1}) {
    TileMemory memory = reservation->tile(t);
    memory.write(0x4C010, image);
    ASSERT_TRUE(memory.store32(0xE0000, 0xDEADBEEF));
  }
  SramReservation::give_back(std::move(reservation), kTiles);

  auto again = SramReservation::take(kTiles);
  ASSERT_EQ(again->tile(0).view(TileMemory::kBase, 4).data(), first_tile);
  for (std::uint32_t t : {0u, 7u, kTiles - 1}) {
    SCOPED_TRACE(t);
    TileMemory memory = again->tile(t);
    // Before any read, which would map the kernel's zero page in their place.
    EXPECT_TRUE(present(memory, 0x4C000, 4 * 4096));
    std::vector<std::uint8_t> back(TileMemory::kBytes, 0xEE);
    memory.read(TileMemory::kBase, back);
    EXPECT_EQ(back, std::vector<std::uint8_t>(TileMemory::kBytes, 0));
  }
  SramReservation::give_back(std::move(again), kTiles);
}

}  // namespace
}  // namespace sram_reservation_test
