// A device's tile SRAM under a limited address space: a device reserves the
// address space of the tiles it uses, not of every tile it could have; a
// reservation the system refuses is the process running out of memory, not a
// broken invariant; and nothing is kept for later devices while the address
// space is limited. Each case runs in a child process that sets the limit.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/sram_reservation.hpp"

namespace sram_reservation_limits_test {
namespace {

using zur_sim::device::SimulatedDevice;
using zur_sim::device::SramReservation;
using zur_sim::device::TileMemory;

// The tiles of a small package and the tile count of the device as a whole,
// whose SRAM alone (over 3 GB) is more than the limits below allow.
constexpr std::uint16_t kPackageTiles = 64;
constexpr std::uint32_t kDeviceTiles = 5120;
constexpr std::size_t kHeadroom = std::size_t{512} << 20;

std::size_t mapped_bytes_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

void set_limit(int resource, std::size_t bytes) {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = bytes;
  if (::setrlimit(resource, &limit) != 0) {
    std::fprintf(stderr, "setrlimit failed\n");
    std::_Exit(2);
  }
}

bool mapped(const void* address) {
  unsigned char present = 0;
  return ::mincore(const_cast<void*>(address), 1, &present) == 0 || errno != ENOMEM;
}

// With 512 MiB of address space to spare, a device stores into the tiles of
// a package; going on into tiles whose SRAM no longer fits, it reports the
// refusal as an allocation failure, which the program reports as its own
// out-of-memory error.
TEST(SramReservationLimits, ADeviceReservesItsUsedTilesAndReportsARefusalAsOutOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_limit(RLIMIT_AS, mapped_bytes_now() + kHeadroom);
        SimulatedDevice sim(zur_sim::device::Tier::Scripted);
        for (std::uint16_t t = 0; t < kPackageTiles; ++t) sim.set_sram_word(t, 0x60000, 0x1000u + t);
        for (std::uint16_t t = 0; t < kPackageTiles; ++t) {
          if (sim.sram_word(t, 0x60000) != 0x1000u + t) std::_Exit(4);
        }
        std::fprintf(stderr, "package tiles stored\n");
        try {
          for (std::uint32_t t = kPackageTiles; t < kDeviceTiles; t += SramReservation::kBlockTiles) {
            sim.set_sram_word(static_cast<std::uint16_t>(t), 0x60000, t);
          }
        } catch (const std::bad_alloc&) {
          std::fprintf(stderr, "reservation refused\n");
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "^package tiles stored\nreservation refused\n$");
}

// A reservation given back is kept for the next device only while neither
// the address space nor the data segment is limited; a kept one stays mapped.
TEST(SramReservationLimits, NoReservationIsKeptUnderAnAddressSpaceLimit) {
  struct Case {
    const char* name;
    int resource;  // -1: no limit
    bool kept;
  };
  // Limits far above what the test maps: a limit at all is what counts.
  const std::vector<Case> cases{
      {"no limit", -1, true},
      {"address space", RLIMIT_AS, false},
      {"data segment", RLIMIT_DATA, false},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          if (c.resource >= 0) set_limit(c.resource, std::size_t{1} << 40);
          auto reservation = SramReservation::take(16);
          TileMemory memory = reservation->tile(3);
          if (!memory.store32(0x60000, 0xDEADBEEF)) std::_Exit(4);
          const std::uint8_t* share = memory.view(TileMemory::kBase, 4).data();
          SramReservation::give_back(std::move(reservation), 16);
          std::_Exit(mapped(share) ? 1 : 0);
        },
        ::testing::ExitedWithCode(c.kept ? 1 : 0), "");
  }
}

}  // namespace
}  // namespace sram_reservation_limits_test
