#include "zur-sim/device/simulated_device.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zur_sim::device {
namespace {

struct Attachment {
  std::uint32_t id, size;
  std::uint64_t address;
};

struct IcuRecord {
  std::uint64_t request, reply;
};

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

void open(SimulatedDevice& sim) {
  EXPECT_EQ(sim.open("sim:z600"), 0);
  EXPECT_EQ(sim.map_window(), 0);
}

// The whole reset sequence, as the kernel driver expects it.
void reset(SimulatedDevice& sim) {
  EXPECT_EQ(sim.ioctl(0xED22, 0), 0);
  std::array<std::uint8_t, 20> request{0x0E, 0x02, 0x78, 0x40}, reply{};
  IcuRecord icu{address_of(request.data()), address_of(reply.data())};
  EXPECT_EQ(sim.ioctl(0xC008ED1F, address_of(&icu)), 0);
  EXPECT_EQ(reply[2] | reply[3] << 8, 0x4078);
  for (unsigned long r : {0xED23ul, 0xED24ul, 0x4004ED2Dul}) EXPECT_EQ(sim.ioctl(r, 0), 0);
  std::uint64_t zero = 0;
  EXPECT_EQ(sim.ioctl(0x4008ED2F, address_of(&zero)), 0);
}

// A one-page boot image on 64 tiles, read back after every 32 words, and the
// exchange buffer registers as the loader sets them.
void bootload(SimulatedDevice& sim) {
  sim.write32(0x2068, 0);
  for (int i = 1; i <= 256; ++i) {
    sim.write32(0x2070, 0);
    if (i % 32 == 0) sim.read32(0x2068);
  }
  sim.write32(0x206C, 1024 | 0x2000000);
  sim.write32(0x2068, 0x10013F);
  sim.write32(0x206C, 1 | 0x209C000);
  sim.write32(0x2068, 63 * 512 + 0x13F);
  EXPECT_EQ(sim.phase(), Phase::Loading);
  for (std::uint32_t i = 0; i < 8; ++i) {
    sim.write32(0x5404 + i * 0x400, 2);
    sim.write32(0x1B804 + i * 0x400, 0x7FFFFFA);
  }
}

// A transport buffer whose batch gives each of the 64 tiles `frames` frames.
std::vector<std::uint8_t> batch(std::uint32_t frames) {
  std::vector<std::uint8_t> buffer(4096 + 64 * frames * 1024, 0);
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(buffer.data() + at, &v, 4); };
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    std::uint32_t first = 4096 + tile * frames * 1024;
    put(8 * tile, first);
    put(8 * tile + 4, frames);
    for (std::uint32_t f = 0; f < frames; ++f) {
      std::size_t at = first + 1024 * f;
      put(at, f);
      put(at + 4, tile);
      put(at + 8, f + 1 == frames ? 0x8000000 : 0);
      std::memset(buffer.data() + at + 1008, 0xFF, 16);
    }
  }
  return buffer;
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
  reset(sim);
  bootload(sim);
  auto buffer = batch(2);
  // Tile 3's sequence numbers swapped.
  std::uint32_t first = 4096 + 3 * 2 * 1024, one = 1, zero = 0;
  std::memcpy(buffer.data() + first, &one, 4);
  std::memcpy(buffer.data() + first + 1024, &zero, 4);
  Attachment attach{0, static_cast<std::uint32_t>(buffer.size()), address_of(buffer.data())};
  EXPECT_EQ(sim.ioctl(0xC008ED0B, address_of(&attach)), 0);
  sim.write32(0x302C, 1);
  EXPECT_EQ(sim.read32(0x302C), 1u);
  EXPECT_EQ(sim.batches_taken(), 0u);
  EXPECT_EQ(sim.violations(), std::vector<std::string>{"frame 0 of tile 3 carries sequence number 1"});
}

// A refused batch leaves no tile behind, whichever slot refuses it: no tile
// counts as loaded and no SRAM holds its frames, so the mended batch handed
// over again is taken as a first load. The slots are checked side by side,
// yet the violation is always that of the first slot that fails, as if the
// slots were taken one after another, on any number of the device's threads.
TEST(SimulatedDevice, ARefusedBatchLeavesNothingAndItsRetryIsTaken) {
  struct Fault {
    std::uint32_t slot;
    std::vector<std::uint32_t> offsets;  // where `value` is written, from the slot's first frame
    std::uint32_t value;
  };
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::string violation;
  };
  const Fault sequence_3{3, {0}, 1};
  const Fault sequence_10{10, {0}, 1};
  const Fault tile_2_twice{40, {4, 1024 + 4}, 2};
  const Fault padding_50{50, {1024 + 1008}, 0};
  const Fault padding_63{63, {1024 + 1008}, 0};
  const std::vector<Case> cases{
      {"sequence", {sequence_3}, "frame 0 of tile 3 carries sequence number 1"},
      {"tile twice in the batch", {tile_2_twice}, "tile 2 loaded twice"},
      {"padding", {padding_63}, "frame 1 of tile 63 has bad padding"},
      {"the first of two faulty slots", {padding_50, sequence_10}, "frame 0 of tile 10 carries sequence number 1"},
      {"a tile twice before a faulty slot", {padding_63, tile_2_twice}, "tile 2 loaded twice"},
  };
  for (const char* path : {"sim:z600", "sim:z600,threads=1", "sim:z600,threads=3"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " on " + path);
      SimulatedDevice sim;
      EXPECT_EQ(sim.open(path), 0);
      EXPECT_EQ(sim.map_window(), 0);
      reset(sim);
      bootload(sim);
      auto buffer = batch(2);
      // Every tile's image starts with a word of its own.
      for (std::uint32_t tile = 0; tile < 64; ++tile) {
        const std::uint32_t word = 0xA0000000 + tile;
        std::memcpy(buffer.data() + 4096 + tile * 2 * 1024 + 16, &word, 4);
      }
      const auto good = buffer;
      for (const Fault& fault : c.faults) {
        for (std::uint32_t offset : fault.offsets) {
          std::memcpy(buffer.data() + 4096 + fault.slot * 2 * 1024 + offset, &fault.value, 4);
        }
      }
      Attachment attach{0, static_cast<std::uint32_t>(buffer.size()), address_of(buffer.data())};
      ASSERT_EQ(sim.ioctl(0xC008ED0B, address_of(&attach)), 0);
      sim.write32(0x302C, 1);
      EXPECT_EQ(sim.read32(0x302C), 1u);
      EXPECT_EQ(sim.batches_taken(), 0u);
      EXPECT_EQ(sim.violations(), std::vector<std::string>{c.violation});
      EXPECT_TRUE(sim.loaded_tiles().empty());
      for (std::uint16_t tile : {0, 2, 40, 63}) EXPECT_EQ(sim.sram_word(tile, 0x4C010), 0u) << tile;

      std::memcpy(buffer.data(), good.data(), buffer.size());
      sim.write32(0x302C, 1);
      EXPECT_EQ(sim.read32(0x302C), 0u);
      EXPECT_EQ(sim.batches_taken(), 1u);
      EXPECT_EQ(sim.loaded_tiles().size(), 64u);
      EXPECT_EQ(sim.violations().size(), 1u);
      for (std::uint16_t tile = 0; tile < 64; ++tile) {
        EXPECT_EQ(sim.sram_word(tile, 0x4C010), 0xA0000000u + tile) << tile;
      }
    }
  }
}

// The tile memory a device gives back serves the next one: every byte the
// earlier device stored, loaded or not, reads as zero on the later device.
TEST(SimulatedDevice, ADeviceFindsNothingOfAnEarlierDevicesMemory) {
  struct Word {
    std::uint16_t tile;
    std::uint32_t address;
  };
  const std::vector<Word> words{{0, 0x4C010}, {5, 0x4C010 + 992}, {63, 0x4C410}, {5, 0xE7FFC}, {700, 0x60000}};
  {
    SimulatedDevice earlier;
    open(earlier);
    reset(earlier);
    bootload(earlier);
    auto buffer = batch(2);
    for (std::uint32_t tile = 0; tile < 64; ++tile) {
      for (std::uint32_t frame = 0; frame < 2; ++frame) {
        std::memset(buffer.data() + 4096 + (tile * 2 + frame) * 1024 + 16, 0x5A, 992);
      }
    }
    Attachment attach{0, static_cast<std::uint32_t>(buffer.size()), address_of(buffer.data())};
    ASSERT_EQ(earlier.ioctl(0xC008ED0B, address_of(&attach)), 0);
    earlier.write32(0x302C, 1);
    ASSERT_EQ(earlier.batches_taken(), 1u);
    for (const Word& w : words) earlier.set_sram_word(w.tile, w.address, 0xDEADBEEF);
    for (const Word& w : words) ASSERT_EQ(earlier.sram_word(w.tile, w.address), 0xDEADBEEFu);
  }
  SimulatedDevice later;
  open(later);
  reset(later);
  bootload(later);
  later.set_sram_word(700, 0x60004, 0);
  for (const Word& w : words) EXPECT_EQ(later.sram_word(w.tile, w.address), 0u) << w.tile << " " << w.address;
  const auto image = later.sram_bytes(5, 0x4C010, 2 * 992);
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(SimulatedDevice, AddressesThatAreNotMappedAreAnsweredWithEfault) {
  // A page the process cannot read or write. It stays reserved without
  // access for the whole test: a page released instead could be mapped again
  // at once by another thread or the allocator, and then read as zeros.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const std::unique_ptr<void, void (*)(void*)> reserved(page, [](void* p) { ::munmap(p, 4096); });
  const std::uint64_t gone = address_of(page);
  std::array<std::uint8_t, 20> message{0x0E, 0x02, 0x78, 0x40};
  IcuRecord bad_request{gone, address_of(message.data())}, bad_reply{address_of(message.data()), gone};
  Attachment unmapped{1, 8192, 0x1000}, wrapping{2, 4096, ~std::uint64_t{0} - 8};
  struct Case {
    const char* name;
    unsigned long request;
    std::uint64_t argument;
    std::string violation;
  };
  const Case cases[] = {
      {"mailbox record", 0xC008ED1F, gone, fmt::format("ICU mailbox record at unmapped address 0x{:x}", gone)},
      {"mailbox request", 0xC008ED1F, address_of(&bad_request), fmt::format("ICU request at unmapped address 0x{:x}", gone)},
      {"mailbox reply", 0xC008ED1F, address_of(&bad_reply), fmt::format("ICU reply at unmapped address 0x{:x}", gone)},
      {"secondary ID", 0x4008ED2F, gone, fmt::format("secondary ID argument at unmapped address 0x{:x}", gone)},
      {"host buffer record", 0xC008ED0B, 8, "host buffer record at unmapped address 0x8"},
      {"host buffer", 0xC008ED0B, address_of(&unmapped), "host buffer 1 of 8192 bytes at unmapped address 0x1000"},
      {"wrapping host buffer", 0xC008ED0B, address_of(&wrapping),
       "host buffer 2 of 4096 bytes at unmapped address 0xfffffffffffffff7"},
  };
  for (const auto& c : cases) {
    SimulatedDevice sim;
    open(sim);
    // The reset steps before the request, so the request is in its place.
    if (c.request == 0xC008ED1F) {
      EXPECT_EQ(sim.ioctl(0xED22, 0), 0);
    }
    if (c.request == 0x4008ED2F) {
      EXPECT_EQ(sim.ioctl(0xED22, 0), 0);
      IcuRecord icu{address_of(message.data()), address_of(message.data())};
      EXPECT_EQ(sim.ioctl(0xC008ED1F, address_of(&icu)), 0);
      for (unsigned long r : {0xED23ul, 0xED24ul, 0x4004ED2Dul}) EXPECT_EQ(sim.ioctl(r, 0), 0);
    }
    EXPECT_EQ(sim.ioctl(c.request, c.argument), EFAULT) << c.name;
    EXPECT_EQ(sim.violations(), std::vector<std::string>{c.violation}) << c.name;
    EXPECT_TRUE(sim.attached_buffers().empty()) << c.name;
  }
}

TEST(SimulatedDevice, BufferUnmappedAfterItsAttachmentIsNeverRead) {
  SimulatedDevice sim;
  open(sim);
  reset(sim);
  bootload(sim);
  void* buffer = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(buffer, MAP_FAILED);
  Attachment attach{0, 8192, address_of(buffer)};
  EXPECT_EQ(sim.ioctl(0xC008ED0B, address_of(&attach)), 0);
  ASSERT_EQ(::munmap(buffer, 8192), 0);  // a host that releases memory the device still holds
  sim.write32(0x302C, 1);
  EXPECT_EQ(sim.read32(0x302C), 1u);
  EXPECT_EQ(sim.violations(),
            std::vector<std::string>{fmt::format("transport buffer at unmapped address 0x{:x}", address_of(buffer))});
}

}  // namespace
}  // namespace zur_sim::device
