#include "zur-sim/device/simulated_device.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace zur_sim::device {
namespace {

void open(SimulatedDevice& sim) {
  EXPECT_EQ(sim.open("sim:z600"), 0);
  EXPECT_EQ(sim.map_window(), 0);
}

TEST(SimulatedDevice, UnknownRequestsFailWithEnotty) {
  SimulatedDevice sim;
  open(sim);
  EXPECT_EQ(sim.ioctl(0xED99, 0), ENOTTY);
  EXPECT_TRUE(sim.violations().empty());
}

TEST(SimulatedDevice, ProtocolViolationsAreRecorded) {
  SimulatedDevice sim;
  open(sim);
  sim.write32(0x80000, 1);
  EXPECT_EQ(sim.read32(0x1002), 0xFFFFFFFFu);
  sim.write32(0x3030, 1);                    // nobody waits for an acknowledgement before a load
  sim.write32(0x30000 + 4 * 0x40 + 12, 1);   // instruction word without its command and context
  sim.write32(0x2070, 5);                    // autoloader data before a reset
  EXPECT_EQ(sim.violations(), (std::vector<std::string>{
                                  "write of out-of-range register 0x80000",
                                  "read of out-of-range register 0x1002",
                                  "acknowledgement nobody waits for: 1 before the application runs",
                                  "debug instruction 0x1 written out of order on tile 4",
                                  "autoloader data written before the autoloader was reset",
                              }));
}

TEST(SimulatedDevice, FramesOutOfOrderAreRefusedAndTheBatchIsNotTaken) {
  SimulatedDevice sim;
  open(sim);
  // Reset handshake and a one-page boot image on 64 tiles.
  for (unsigned long r : {0xED23ul, 0xED24ul, 0x4004ED2Dul}) EXPECT_EQ(sim.ioctl(r, 0), 0);
  std::uint64_t zero = 0;
  EXPECT_EQ(sim.ioctl(0x4008ED2F, reinterpret_cast<std::uintptr_t>(&zero)), 0);
  sim.write32(0x2068, 0);
  for (int i = 0; i < 256; ++i) sim.write32(0x2070, 0);
  sim.write32(0x206C, 1024 | 0x2000000);
  sim.write32(0x2068, 0x10013F);
  sim.write32(0x206C, 1 | 0x209C000);
  sim.write32(0x2068, 63 * 512 + 0x13F);
  EXPECT_EQ(sim.phase(), Phase::Loading);
  for (std::uint32_t i = 0; i < 8; ++i) {
    sim.write32(0x5404 + i * 0x400, 2);
    sim.write32(0x1B804 + i * 0x400, 0x7FFFFFA);
  }

  std::vector<std::uint8_t> buffer(8192, 0);
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(buffer.data() + at, &v, 4); };
  put(0, 4096);
  put(4, 2);
  for (std::uint32_t f = 0; f < 2; ++f) {
    std::size_t at = 4096 + 1024 * f;
    put(at, f == 0 ? 1 : 0);  // sequence numbers swapped
    put(at + 4, 3);
    put(at + 8, f == 1 ? 0x8000000 : 0);
    std::memset(buffer.data() + at + 1008, 0xFF, 16);
  }
  struct {
    std::uint32_t id, size;
    std::uint64_t address;
  } attach{0, 8192, reinterpret_cast<std::uintptr_t>(buffer.data())};
  EXPECT_EQ(sim.ioctl(0xC008ED0B, reinterpret_cast<std::uintptr_t>(&attach)), 0);
  sim.write32(0x302C, 1);
  EXPECT_EQ(sim.read32(0x302C), 1u);
  EXPECT_EQ(sim.batches_taken(), 0u);
  EXPECT_EQ(sim.violations(), std::vector<std::string>{"frame 0 of tile 3 carries sequence number 1"});
}

}  // namespace
}  // namespace zur_sim::device
