// The per-tile host packet parser and the host-phase routine on one tile:
// packets copied between a host buffer of this process and the tile, the
// A6 countdown and sync 0, the arrival cost, and the routine's per-phase steps.
#include <gtest/gtest.h>

#include <vector>

#include "zur-common/testing/logged_events.hpp"
#include "zur-sim/device/host_link/host_link.hpp"
#include "zur-sim/device/native_routines.hpp"
#include "zur-sim/device/tests/hand_package.hpp"

namespace zur_sim::device {
namespace {

using zur_driver::TileException;

// Runs hand-encoded instructions on one simulated tile and compares its memory, the host buffer,
// cycles and faults with values worked out by hand. The packet tests write header words at kHeader
// and code at kCode, then step a ParserTile, so a send feeds the header to the parser and sync 0
// waits on the count in exchange_csr[6]. The routine test resets the tile's host state and enters
// a runtime symbol instead, with its arguments in the supervisor's registers. Each case builds a
// new ParserTile, so no state passes between them.
constexpr std::uint16_t kTile = 5;
constexpr std::uint32_t kCode = 0x5C000;
constexpr std::uint32_t kHeader = 0x50008;

// A tile inside a host program whose host space is one 8 KiB buffer.
struct ParserTile {
  Tile tile;
  std::vector<std::uint8_t> host = std::vector<std::uint8_t>(8192);
  // Packet addresses count from the start of this range, so 0x1000 means host[0x1000]. The member
  // order matters: space takes the pointer from host, and settings takes the address of space.
  host_link::HostSpace space{{{reinterpret_cast<std::uint64_t>(host.data()), 8192}}};
  ExecutionSettings settings{false, kRunawayInstructions, &space};

  ParserTile() {
    // The pattern lets a moved or overwritten byte show up: host[0x180C] starts as 12 * 13 + 1 =
    // 157, modulo 256.
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<std::uint8_t>(i * 13 + 1);
    tile.supervisor().state = 1;
    tile.supervisor().program_counter = kCode;
    tile.run = TileRun::Runnable;
    tile.host.in_program = true;
    tile.exchange_csr[0] = host_link::host_target_a0(kTile);
  }
  void words(std::uint32_t address, const std::vector<std::uint32_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) tile.memory.store32(address + 4 * static_cast<std::uint32_t>(i), values[i]);
  }
  void step(std::size_t n) {
    // Stops early once the tile faults or waits, so n is an upper limit and not a promise of n
    // instructions.
    for (std::size_t i = 0; i < n && tile_can_run(tile); ++i) step_tile(tile, kTile, settings);
  }
};

// The send of the two header words at kHeader.
constexpr std::uint32_t kSendHeader = 0x78200003 + 2 * kHeader;

// Each block sets the awaited word count in exchange_csr[6] by hand before the send, because
// arrivals count down from it.
TEST(HostPacketParser, PacketsMoveBetweenTheHostAndTheTileAndSyncZeroWaitsForArrivals) {
  {
    SCOPED_TRACE("a host-to-tile block packet of 1,024 bytes from host address 0x1000 to aperture 0x50180");
    ParserTile t;
    t.tile.exchange_csr[6] = 256;
    // Word 0 holds the aperture offset in units of 32 bytes (0x180 >> 5 = 12) and the tile number
    // from bit 15. Word 1 holds the host address in units of 64 bytes from bit 4, and bit 31
    // repeats the low bit of the tile number, which is 1 for tile 5.
    t.words(kHeader, {0xEC000200 | (0x180 >> 5) | (kTile << 15), (1u << 31) | ((0x1000 >> 6) << 4)});
    t.words(kCode, {kSendHeader, 0x41800000});
    t.step(2);
    EXPECT_EQ(t.tile.exchange_csr[6], 0u);
    std::vector<std::uint8_t> expected(t.host.begin() + 0x1000, t.host.begin() + 0x1400);
    std::vector<std::uint8_t> landed(1024);
    t.tile.memory.read(0x50180, landed);
    EXPECT_EQ(landed, expected);
    // The send costs its two words; the packet arrives 1,000 + 1,024 / 4 cycles later.
    EXPECT_EQ(t.tile.cycles, 2 + 1000 + 256u);
    EXPECT_EQ(t.tile.supervisor().program_counter, kCode + 8);
  }
  {
    SCOPED_TRACE("a tile-to-host word packet, then the completion request's echo");
    ParserTile t;
    t.tile.exchange_csr[6] = 1;
    // A word packet gives its host address in units of 4 bytes, not 64, and the low four bits
    // carry the number of words, here 3.
    t.words(kHeader, {0x80000000 | (kTile << 15), (1u << 31) | ((0x1800 >> 2) << 4) | 3,
                      0xCC000200 | (0x160 >> 5) | (kTile << 15), 1u << 31});
    t.words(0x61000, {0x11111111, 0x22222222, 0x33333333});
    // Header, payload of three words from 0x61000, completion pair.
    t.words(kCode, {kSendHeader, 0x78000003 | (2u << 21) | (0x61000 << 1), 0x78200003 + 2 * (kHeader + 8), 0x41800000});
    t.step(4);
    EXPECT_TRUE(t.tile.new_faults.empty());
    EXPECT_EQ(t.host[0x1800], 0x11);
    EXPECT_EQ(t.host[0x1808], 0x33);
    // Three words end at 0x1800 + 12 = 0x180C, so this byte must still hold the fill pattern.
    EXPECT_EQ(t.host[0x180C], static_cast<std::uint8_t>(0x180C * 13 + 1));
    EXPECT_EQ(t.tile.exchange_csr[6], 0u);
    // The sends cost 2, 3 and 2 words, and sync 0 then waits 1,000 cycles for the echo, which adds
    // no payload time.
    EXPECT_EQ(t.tile.cycles, 2 + 3 + 2 + 1000u);
  }
  {
    SCOPED_TRACE("sync 0 before every awaited word arrived waits for good");
    ParserTile t;
    t.tile.exchange_csr[6] = 2;
    t.words(kHeader, {0xCC000200 | (kTile << 15), (1u << 31) | ((0x1000 >> 2) << 4) | 1});
    t.words(kCode, {kSendHeader, 0x41800000});
    // Three steps for two instructions leave room for a tile that wrongly goes on. One of the two
    // awaited words arrives, so the count stays at 1.
    t.step(3);
    EXPECT_EQ(t.tile.exchange_csr[6], 1u);
    EXPECT_EQ(t.tile.run, TileRun::HostWait);
  }
}

// Each case spoils one thing in an otherwise valid send, so the exception can be traced to that
// field. The program is the send alone, which shows that the fault comes there and not at a later
// sync.
TEST(HostPacketParser, MalformedPacketsFaultAtTheSend) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> header;
    std::uint32_t a0;
    TileException exception;
  };
  const std::uint32_t a0 = host_link::host_target_a0(kTile);
  const std::uint32_t word1 = (1u << 31) | ((0x1000 >> 6) << 4) | 1;
  const std::vector<Case> cases{
      {"A0 does not select the host link", {0xEC000200 | (kTile << 15), word1}, 0x640, TileException::InvalidInstruction},
      {"foreign tile in word 0", {0xEC000200 | (4u << 15), word1}, a0, TileException::InvalidInstruction},
      {"foreign tile parity in word 1", {0xEC000200 | (kTile << 15), word1 & 0x7FFFFFFF}, a0,
       TileException::InvalidInstruction},
      {"not a header", {0x0C000200, word1}, a0, TileException::InvalidInstruction},
      {"block past the aperture end", {0xEC000200 | 0x1FF | (kTile << 15), (word1 & ~0xFu) | 2}, a0,
       TileException::InvalidMemoryAddress},
      {"host address outside the attached pages", {0xEC000200 | (kTile << 15), (1u << 31) | ((0x4000 >> 6) << 4) | 1},
       a0, TileException::InvalidMemoryAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParserTile t;
    t.tile.exchange_csr[0] = c.a0;
    t.tile.exchange_csr[6] = 64;
    t.words(kHeader, c.header);
    t.words(kCode, {kSendHeader});
    t.step(1);
    // Must be an ASSERT, since the next lines index the first fault.
    ASSERT_EQ(t.tile.new_faults.size(), 1u);
    EXPECT_EQ(t.tile.new_faults[0].exception, c.exception);
    EXPECT_EQ(t.tile.new_faults[0].program_counter, kCode);
    EXPECT_EQ(t.tile.run, TileRun::Stopped);
  }
}

TEST(HostRunRoutine, EachPhaseCopiesDescriptorsRunsTheProgramWithA4A7ZeroedAndCopiesTheStagedChunk) {
  constexpr std::uint32_t program = 0x5D000, caller = 0x5C100;
  ParserTile t;
  // Drops the in_program flag set by the constructor, because the routine has to enter the host
  // program itself.
  t.tile.host = {};
  t.tile.host.session_joined = true;
  // The runtime as built, whose host run stages at 0x50180.
  testing::load_runtime(t.tile.memory);
  const std::uint32_t entry = testing::symbol("tarnwick_static_host_run");
  // The low 20 bits of this instruction are 0x50180, the address the test fills by hand below. If
  // the runtime staged elsewhere, the chunk checks would read the wrong data, so the test ends
  // here.
  ASSERT_EQ(*t.tile.memory.load32(entry + host_link::kHostRunStagingSetzi), 0x19250180u);  // setzi m2, the staging buffer
  t.words(program, {0x43A00000});
  // Two phases, blocks 12 bytes apart: a staged chunk of two words to 0x60000
  // without requests, then one with a request and nothing staged.
  t.words(0x62000, {0x60000, (3u << 24) | (1u << 23) | 2, 0x63000, 0, 3u << 24, 0x63000});
  t.words(0x63000, {0xAAAA0001, 0xAAAA0002, 0xAAAA0003});
  t.words(0x50180, {0x5EED0001, 0x5EED0002});
  // Nonzero marks, so that both the zeroing during a phase and the later restore can be seen.
  t.tile.exchange_csr[4] = 0x44;
  t.tile.exchange_csr[7] = 0x77;
  TileContext& s = t.tile.supervisor();
  s.program_counter = entry;
  // The routine's inputs: m2 is the number of phases, m3 the first block, m4 the program and m9
  // the return address. m10 holds a caller value that must survive.
  s.m[2] = 2;
  s.m[3] = 0x62000;
  s.m[4] = program;
  s.m[9] = caller + 4;
  s.m[10] = 0x1234;
  t.step(1);
  EXPECT_EQ(s.program_counter, program);
  // The program returns through m10, so pointing it at the entry brings control back to the
  // routine after each phase.
  EXPECT_EQ(s.m[10], entry);
  EXPECT_EQ(t.tile.exchange_csr[4], 0u);
  EXPECT_EQ(t.tile.exchange_csr[7], 0u);
  EXPECT_EQ(*t.tile.memory.load32(0x50008), 0xAAAA0001u);
  EXPECT_EQ(*t.tile.memory.load32(0x50010), 0xAAAA0003u);
  EXPECT_TRUE(t.tile.host.in_program);
  t.step(2);  // the program returns; the routine finishes the first phase and begins the second
  EXPECT_EQ(*t.tile.memory.load32(0x60000), 0x5EED0001u);
  EXPECT_EQ(*t.tile.memory.load32(0x60004), 0x5EED0002u);
  // With bit 23 clear the descriptors start at 0x50000, not at 0x50008 as in the first phase.
  EXPECT_EQ(*t.tile.memory.load32(0x50000), 0xAAAA0001u);
  EXPECT_TRUE(t.tile.host.newly_read_following_blocks);
  EXPECT_EQ(s.program_counter, program);
  // The program returns a second time, then the routine closes the last phase, puts back the saved
  // registers and leaves through m9.
  t.step(2);
  EXPECT_EQ(s.program_counter, caller + 4);
  EXPECT_EQ(s.m[10], 0x1234u);
  EXPECT_EQ(t.tile.exchange_csr[4], 0x44u);
  EXPECT_EQ(t.tile.exchange_csr[7], 0x77u);
  EXPECT_FALSE(t.tile.host.in_program);
  EXPECT_FALSE(t.tile.host.run.has_value());
  EXPECT_TRUE(t.tile.new_faults.empty());
}

}  // namespace
}  // namespace zur_sim::device
