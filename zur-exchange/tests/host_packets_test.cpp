/*
 * Checks how host transfers are cut into packets and how the tile programs that carry them are put
 * together. The first tests call the planners directly and compare each chunk's addresses, length
 * and header words. The program tests then expect those same headers, partly rewritten, next to
 * exact instruction words. The last test wraps finished operations in a prologue and an epilogue,
 * which depends on the operation ending in the return word 0x43A00000.
 */
#include "zur-exchange/host_packets.hpp"

#include <gtest/gtest.h>

#include "zur-exchange/host_programs.hpp"

namespace host_packets_test {

namespace {

using namespace zur_exchange;

// Mirrors a planned chunk without its header, which the tests compare separately.
struct Expected {
  std::uint32_t tile_address;
  std::uint32_t host_address;
  std::uint32_t length;
};

void expect_chunks(const std::vector<HostTransferChunk>& got, const std::vector<Expected>& want) {
  // Stops the helper before the loop when the sizes differ, since the loop indexes both vectors by
  // the same i.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tile_address, want[i].tile_address) << i;
    EXPECT_EQ(got[i].host_address, want[i].host_address) << i;
    EXPECT_EQ(got[i].length, want[i].length) << i;
  }
}

// Addresses move on by each packet's own length, not by what was left of the page.
TEST(HostPackets, HostToTileSplits) {
  auto a = plan_host_to_tile(5, 0x50000, 0x1000, 3000);
  ASSERT_TRUE(a);
  // 3000 bytes give two full packets of 1024 and leave 952. Of these, 14 blocks of 64 make 896,
  // and the last 56 bytes travel as 14 words.
  expect_chunks(*a, {{0x50000, 0x1000, 1024}, {0x50400, 0x1400, 1024}, {0x50800, 0x1800, 896},
                     {0x50B80, 0x1B80, 56}});
  // The host address is counted in blocks of 64 bytes here. The low four bits stay zero because
  // 1024 bytes are 16 blocks, which wraps to 0 in four bits.
  EXPECT_EQ((*a)[0].header, (std::array<std::uint32_t, 2>{0xEC000200 | (5u << 15), (1u << 31) | ((0x1000u >> 6) << 4)}));
  // A word packet: field = host >> 2, count = words.
  EXPECT_EQ((*a)[3].header,
            (std::array<std::uint32_t, 2>{0xCC000200 | (0xB80u >> 5) | (5u << 15), (1u << 31) | ((0x1B80u >> 2) << 4) | 14}));

  auto b = plan_host_to_tile(0, 0x50000, 0x1FE0, 96);
  ASSERT_TRUE(b);
  // The first packet ends at the page end, 0x1FE0 + 32 = 0x2000, and the remaining 64 bytes start
  // on the new page.
  expect_chunks(*b, {{0x50000, 0x1FE0, 32}, {0x50020, 0x2000, 64}});

  // Only a packet's start must lie in the aperture.
  EXPECT_EQ(plan_host_to_tile(0, 0x53FE0, 0x1020, 64).error(), ExchangeError::host_packet());
  auto c = plan_host_to_tile(0, 0x53FE0, 0x1000, 64);
  ASSERT_TRUE(c);
  // A single packet starting at 0x53FE0 runs on to 0x54020 and is still accepted.
  expect_chunks(*c, {{0x53FE0, 0x1000, 64}});

  auto d = plan_host_to_tile(1, 0x50040, 0x2000, 1024);
  ASSERT_TRUE(d);
  // The tile field counts 32-byte steps from 0x50000, so 0x50040 gives 0x40 >> 5 = 2.
  EXPECT_EQ((*d)[0].header, (std::array<std::uint32_t, 2>{0xEC000200 | (0x40u >> 5) | (1u << 15),
                                                          (1u << 31) | ((0x2000u >> 6) << 4) | 0}));
}

TEST(HostPackets, TileToHostSplits) {
  auto a = plan_tile_to_host(5, 0x60000, 0x2000, 1000);
  ASSERT_TRUE(a);
  // In this direction the full packets hold 256 bytes. After three of them 232 bytes are left:
  // three blocks of 64 make 192, and 40 bytes go as words.
  expect_chunks(*a, {{0x60000, 0x2000, 256}, {0x60100, 0x2100, 256}, {0x60200, 0x2200, 256},
                     {0x60300, 0x2300, 192}, {0x603C0, 0x23C0, 40}});
  // The low bits hold the block count, 256 / 64 = 4.
  EXPECT_EQ((*a)[0].header, (std::array<std::uint32_t, 2>{0xA0000000 | (5u << 15), (1u << 31) | ((0x2000u >> 6) << 4) | 4}));
  EXPECT_EQ((*a)[4].header[0], 0x80000000 | (5u << 15));
}

TEST(HostPackets, UnencodableRequests) {
  struct Case {
    const char* name;
    std::uint16_t tile;
    std::uint32_t tile_address, host_address, length;
  };
  // Each row breaks one rule and is otherwise small and plain. For the wide host field, 0x80000000
  // >> 2 needs 30 bits, while only 27 lie between the count in bits 0 to 3 and the flag in bit 31.
  const Case to_tile[] = {
      {"empty", 0, 0x50000, 0x1000, 0},        {"aperture misaligned", 0, 0x50010, 0x1000, 4},
      {"host misaligned", 0, 0x50000, 0x1002, 4}, {"length misaligned", 0, 0x50000, 0x1000, 6},
      {"tile 4096", 4096, 0x50000, 0x1000, 4},  {"below the aperture", 0, 0x4FFE0, 0x1000, 4},
      {"host field too wide", 0, 0x50000, 0x80000000, 4},
      // A short packet at a page end leaves the next one misaligned.
      {"misaligned after a page end", 0, 0x50000, 0xFFC, 8},
  };
  for (const Case& c : to_tile) {
    EXPECT_EQ(plan_host_to_tile(c.tile, c.tile_address, c.host_address, c.length).error(), ExchangeError::host_packet())
        << c.name;
  }
  // In the overflow row the host page ends after 4 bytes, so a second packet is needed, and its
  // tile address 0xFFFFFFFC + 4 no longer fits in 32 bits.
  const Case to_host[] = {
      {"empty", 0, 0x60000, 0x1000, 0},         {"tile address misaligned", 0, 0x60002, 0x1000, 4},
      {"tile 4096", 4096, 0x60000, 0x1000, 4},  {"tile address overflow", 0, 0xFFFFFFFC, 0xFFC, 8},
  };
  for (const Case& c : to_host) {
    EXPECT_EQ(plan_tile_to_host(c.tile, c.tile_address, c.host_address, c.length).error(), ExchangeError::host_packet())
        << c.name;
  }
}

TEST(HostPrograms, HostToTileTarget) {
  auto p = assemble_host_to_tile_target_program(5, 0x50000, 0x1000, 3000, 0x100);
  ASSERT_TRUE(p);
  // The first word carries the length in words, 3000 / 4 = 750. The header address 0x100 appears
  // shifted left by one, as 0x200, and the three sends after it carry no address of their own.
  EXPECT_EQ(p->program, (std::vector<std::uint32_t>{0x19800000 | 750, 0x438080A6, 0x78200003 + 0x200, 0x70200003,
                                                    0x70200003, 0x70200003, 0x41800000, 0x43A00000}));
  // Four packets with two header words each.
  ASSERT_EQ(p->headers.size(), 8u);
  // Bits 26 and 27 are cleared in the headers before the last, so these differ from what the
  // planner returns.
  EXPECT_EQ(p->headers[0], (0xEC000200 | (5u << 15)) & 0xF3FFFFFF);
  EXPECT_EQ(p->headers[6], 0xCC000200 | (0xB80u >> 5) | (5u << 15));  // the last keeps bits 26 and 27
  // The headers must start on a multiple of 8, which 0x104 is not.
  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50000, 0x1000, 64, 0x104).error(), ExchangeError::host_packet());
  // An address of 0x100000 shifted left by one would reach bit 21, where the send's word count
  // begins.
  EXPECT_TRUE(assemble_host_to_tile_target_program(5, 0x50000, 0x1000, 64, 0x100000)
                  .error()
                  .is_schedule("send instruction operand"));
}

TEST(HostPrograms, TileToHostTarget) {
  auto p = assemble_tile_to_host_target_program(3, 0x60000, 0x2000, 296, 0x200, 0x50020);
  // Word counts are stored less one from bit 21 up: 63 stands for the 64 words of the block packet
  // and 9 for the 10 words after it. Header addresses step by 8 bytes, which shows as 0x10 after
  // the shift.
  ASSERT_TRUE(p);
  // 256 bytes as a block packet, then 40 bytes (10 words) padded to 20 cycles.
  EXPECT_EQ(p->program, (std::vector<std::uint32_t>{0x19800001, 0x438080A6, 0x78200003 + 0x400,
                                                    0x78000003 | (63u << 21) | (0x60000u << 1), 0x78200003 + 0x410,
                                                    0x78000003 | (9u << 21) | (0x60100u << 1), 0x40A00000 | 7,
                                                    0x78200003 + 0x420, 0x41800000, 0x43A00000}));
  ASSERT_EQ(p->headers.size(), 6u);
  // The third header follows the two data packets and has the layout of a host-to-tile word
  // header. Its tile field is (0x50020 - 0x50000) >> 5 = 1, and its host address and count are
  // zero.
  EXPECT_EQ(p->headers[4], 0xCC000200 | 1u | (3u << 15));
  EXPECT_EQ(p->headers[5], 1u << 31);
  EXPECT_EQ(assemble_tile_to_host_target_program(3, 0x60000, 0x2000, 8, 0x200, 0x54000).error(),
            ExchangeError::host_packet());
  EXPECT_TRUE(assemble_tile_to_host_target_program(3, 0x100000, 0x2000, 8, 0x200, 0x50000)
                  .error()
                  .is_schedule("send instruction operand"));
}

TEST(HostPrograms, ExchangeRequestMask) {
  const std::vector<std::uint16_t> targets = {0x002, 0x302};
  auto p = assemble_host_xreq_program_for_targets(targets, 0x300);
  ASSERT_TRUE(p);
  // The two targets land in different mask words, both at bit 1.
  EXPECT_EQ(p->target_mask, (std::array<std::uint32_t, 2>{1u << 1, 1u << 1}));
  EXPECT_EQ(p->program, (std::vector<std::uint32_t>{0x78200003 + 0x600, 0x43A00000}));
  EXPECT_EQ(assemble_host_xreq_program_for_targets({}, 0x300).error(), ExchangeError::host_packet());
  EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x304).error(), ExchangeError::host_packet());
}

TEST(HostPrograms, Wrappers) {
  const std::vector<std::uint32_t> ret = {0x43A00000};
  auto plain = wrap_host_target_operation(7, ret);
  ASSERT_TRUE(plain);
  // The operation is only a return word, so nothing stands between the two middle words. The
  // return is taken off the operation and put back after the epilogue.
  EXPECT_EQ(*plain, (std::vector<std::uint32_t>{0x19800605, 0x438080A0, 0x41800007, 0x41800007, 0x19800640,
                                                0x438080A0, 0x43A00000}));
  EXPECT_EQ((*wrap_host_xreq_operation(7, ret))[2], 0x4180000Fu);
  const std::vector<std::uint32_t> op = {1, 2, 3, 0x43A00000};
  auto combined = wrap_combined_host_operation(2, op, 0x80);
  ASSERT_TRUE(combined);
  // The send of the header at 0x80 goes in after the operation's first two words, and the rest
  // follows without its return. An operation therefore needs at least two words before the return,
  // which short_op lacks.
  EXPECT_EQ(*combined, (std::vector<std::uint32_t>{0x19800600, 0x438080A0, 0x4180000F, 1, 2, 0x78200003 + 0x100, 3,
                                                   0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
  const std::vector<std::uint32_t> no_return = {1, 2, 3};
  const std::vector<std::uint32_t> short_op = {1, 0x43A00000};
  EXPECT_TRUE(wrap_host_target_operation(7, no_return).error().is_schedule("host target operation return"));
  EXPECT_TRUE(wrap_combined_host_operation(7, no_return, 0x80).error().is_schedule("local host operation return"));
  EXPECT_TRUE(wrap_combined_host_operation(7, short_op, 0x80).error().is_schedule("local host operation prefix"));
  EXPECT_TRUE(wrap_combined_host_operation(7, op, 0x84).error().is_schedule("local host operation prefix"));
  // Tile numbers end at 4095.
  EXPECT_EQ(wrap_host_target_operation(4096, ret).error(), ExchangeError::host_packet());
}

}  // namespace

}  // namespace host_packets_test
