/*
 * Checks how one tile's part of a host transfer plan is laid out: its programs, descriptor tables
 * and three-word control blocks, and the call made in each phase. The planner tests pass phases of
 * transfers through `planned`, follow a call's control address to its block and that block's third
 * word to its table, and compare both with what the exchange encoders return for the same
 * arguments. They thus test placement and wiring rather than the encodings themselves. The later
 * tests take the parts one by one: control words, the data arena, the choice of request tile and
 * the byte order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/host/data_arena.hpp"
#include "zur-codegen/host/host_phase_control.hpp"
#include "zur-codegen/host/plan_tile.hpp"
#include "zur-codegen/host/words.hpp"
#include "zur-codegen/host/xreq_targets.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-exchange/host_programs.hpp"

namespace {

using zur_codegen::host::control_words;
using zur_codegen::host::DataArena;
using zur_codegen::host::Direction;
using zur_codegen::host::HostPhaseCall;
using zur_codegen::host::make_host_phase_control;
using zur_codegen::host::Phase;
using zur_codegen::host::plan_tile;
using zur_codegen::host::TileHostPlan;
using zur_codegen::host::Transfer;
using zur_codegen::memory::AddressRange;
using zur_package::Segment;

// What the package build reports for a host plan failure.
std::string printed(const zur_codegen::host::HostPlanError& error) {
  // The conversion to a PackageBuildError lets the tests pin the whole text, including whether it
  // opens with "invalid package build" or "exchange encoding failed".
  return zur_codegen::package::PackageBuildError(error).message();
}

// One half-open free range of 0x8F4D0 bytes, ample for the tables and control blocks planned here.
// Tests of memory shortage pass their own ranges.
const std::vector<AddressRange> kTileData = {{0x586E0, 0xE7BB0}};

// A host-to-tile chunk as the plan stages it: delivered at 0x50180, copied to `destination`.
Transfer staged_chunk(std::uint16_t tile, std::uint32_t destination, std::uint32_t length,
                      std::uint32_t host_address = 0x1000) {
  // The leading true asks for the copy after delivery, so the third field is the staging address
  // and the second the final one.
  return Transfer{true, destination, 0x50180, host_address, length, tile, Direction::HostToTile};
}

Transfer outgoing_chunk(std::uint16_t tile, std::uint32_t address, std::uint32_t length,
                        std::uint32_t host_address = 0x1000) {
  // Nothing is staged: the copy flag is false, the destination is 0, and the third field is the
  // address of the data itself.
  return Transfer{false, 0, address, host_address, length, tile, Direction::TileToHost};
}

std::vector<std::uint32_t> segment_words(const Segment& segment) {
  std::vector<std::uint32_t> out;
  // Stops before a trailing group of fewer than four bytes, so a length that is not a multiple of
  // four loses its tail here.
  for (std::size_t i = 0; i + 3 < segment.data.size(); i += 4) {
    // Bytes 01 02 03 04 give 0x04030201. The top byte is widened before its shift because a value
    // of 0x80 or more would otherwise reach the sign bit of an int.
    out.push_back(segment.data[i] | segment.data[i + 1] << 8 | segment.data[i + 2] << 16 |
                  static_cast<std::uint32_t>(segment.data[i + 3]) << 24);
  }
  return out;
}

// The segment that starts at `address`; fails the test when there is none.
const Segment& segment_at(const TileHostPlan& plan, std::uint32_t address) {
  for (const Segment& s : plan.segments) {
    if (s.address == address) return s;
  }
  // A non-fatal failure, since a fatal assertion cannot be used in a function that returns a
  // value; the caller goes on with an empty segment.
  ADD_FAILURE() << "no segment at " << address;
  // Static, so that the returned reference stays valid after the call.
  static const Segment none;
  return none;
}

TileHostPlan planned(std::uint16_t tile, const std::vector<Phase>& phases, std::uint32_t code_base = 0x5C000,
                     const std::vector<AddressRange>& ranges = kTileData) {
  auto result = plan_tile(tile, phases, code_base, ranges);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  // After a failure the caller gets an empty plan, with no calls and no segments.
  return result ? *result : TileHostPlan{};
}

// The control block of an active call, as its three stored words.
std::vector<std::uint32_t> control_of(const TileHostPlan& plan, const HostPhaseCall& call) {
  EXPECT_TRUE(call.active);
  EXPECT_TRUE(call.control.has_value());
  // Returning no words makes the callers' check for three words stop the test before they index
  // the result.
  if (!call.control) return {};
  const Segment& block = segment_at(plan, *call.control);
  // Data segments (tables and control blocks) carry flags 1, while programs carry flags 5.
  EXPECT_EQ(block.flags, 1u);
  EXPECT_EQ(block.memory_size, 12u);
  return segment_words(block);
}

// The two chunks belong to tiles 70 and 3, whose requests come from tiles 70 & 0x3D = 4 and 3 &
// 0x3D = 1, so tile 7 has no part in either phase.
TEST(HostPlanTile, IdleTileGetsOnlyTheIdleProgram) {
  const std::vector<Phase> phases = {{{staged_chunk(70, 0x60000, 64)}}, {{outgoing_chunk(3, 0x60000, 64)}}};
  // Tile 7 neither moves data nor issues requests (its bit 1 is set).
  const TileHostPlan plan = planned(7, phases, 0x5C004);
  ASSERT_EQ(plan.segments.size(), 1u);
  // The code base 0x5C004 is rounded up to the next multiple of eight, 0x5C008, before the first
  // program is placed.
  EXPECT_EQ(plan.segments[0], (Segment{0x5C008, 12, 5, {0x01, 0x00, 0xC0, 0x40, 0x01, 0x00, 0x80, 0x41, 0x00, 0x00,
                                                          0xA0, 0x43}}));
  EXPECT_EQ(plan.code_end, 0x5C008u + 12);
  EXPECT_EQ(plan.data_bytes, 0u);
  // An idle phase still has a call: it runs the idle program, has no control block and is marked
  // inactive, so calls stay indexed by phase.
  EXPECT_EQ(plan.calls, (std::vector<HostPhaseCall>(2, HostPhaseCall{std::nullopt, 0x5C008, false})));
}

TEST(HostPlanTile, StagedChunkAndTheTileThatRequestsIt) {
  const std::vector<Phase> phases = {{{staged_chunk(70, 0x60000, 4096)}}};
  // The expected program and table come from the encoder itself, given the staging address as
  // target and not the final destination 0x60000.
  const auto target = zur_exchange::assemble_host_to_tile_target_program(70, 0x50180, 0x1000, 4096, 0x50008);
  ASSERT_TRUE(target.has_value());

  const TileHostPlan own = planned(70, phases);
  ASSERT_EQ(own.calls.size(), 1u);
  const std::uint32_t count = static_cast<std::uint32_t>(target->headers.size());
  const auto control = control_of(own, own.calls[0]);
  ASSERT_EQ(control.size(), 3u);
  EXPECT_EQ(control[0], 0x60000u);
  // The descriptor count sits in the top byte, bit 23 is set because this tile issues no requests,
  // and the low 23 bits hold the staged length in words: 4096 / 4 = 1024.
  EXPECT_EQ(control[1], (count << 24) | 0x800000u | 1024u);
  const Segment& table = segment_at(own, control[2]);
  EXPECT_EQ(table.flags, 1u);
  EXPECT_EQ(segment_words(table), target->headers);
  const auto program = zur_exchange::wrap_host_target_operation(70, target->program);
  ASSERT_TRUE(program.has_value());
  const Segment& code = segment_at(own, own.calls[0].program);
  EXPECT_EQ(code.flags, 5u);
  EXPECT_EQ(segment_words(code), *program);
  // The idle program fills 0x5C000 to 0x5C00C, and rounding up to eight bytes gives 0x5C010.
  EXPECT_EQ(own.calls[0].program, 0x5C010u);
  EXPECT_EQ(own.code_end, 0x5C010u + 4 * program->size());
  // Data bytes cover the table and the 12-byte control block but not the programs.
  EXPECT_EQ(own.data_bytes, 4 * count + 12);
  // Idle program, program, table, control block: in creation order.
  ASSERT_EQ(own.segments.size(), 4u);
  EXPECT_EQ(own.segments[1].address, own.calls[0].program);
  EXPECT_EQ(own.segments[2].address, control[2]);
  EXPECT_EQ(own.segments[3].address, *own.calls[0].control);

  // 70 & 0x3D = 4: tile 4 issues the request and sends its target mask.
  const std::uint16_t targets[] = {70};
  const auto request = zur_exchange::assemble_host_xreq_program_for_targets(targets, 0x50000);
  ASSERT_TRUE(request.has_value());
  const TileHostPlan issuer = planned(4, phases);
  const auto issuer_control = control_of(issuer, issuer.calls[0]);
  ASSERT_EQ(issuer_control.size(), 3u);
  // Tile 4 stages nothing, so the destination and the length bits are zero. Bit 23 is clear
  // because it issues requests, and the count of 2 stands for the two words of the target mask.
  EXPECT_EQ(issuer_control[0], 0u);
  EXPECT_EQ(issuer_control[1], 2u << 24);
  EXPECT_EQ(segment_words(segment_at(issuer, issuer_control[2])),
            (std::vector<std::uint32_t>(request->target_mask.begin(), request->target_mask.end())));
  const auto issuer_program = zur_exchange::wrap_host_xreq_operation(4, request->program);
  ASSERT_TRUE(issuer_program.has_value());
  EXPECT_EQ(segment_words(segment_at(issuer, issuer.calls[0].program)), *issuer_program);
  // Tile 6 (bit 1 set) is nobody's request tile.
  EXPECT_FALSE(planned(6, phases).calls[0].active);
}

// An outgoing chunk is sent from where it lies, so the control block has no destination and no
// length to copy. Bit 23 is still set, since tile 70 requests nothing itself.
TEST(HostPlanTile, OutgoingChunkHasNoStagedCopy) {
  const std::vector<Phase> phases = {{{outgoing_chunk(70, 0x60000, 512)}}};
  const TileHostPlan plan = planned(70, phases);
  const auto control = control_of(plan, plan.calls[0]);
  ASSERT_EQ(control.size(), 3u);
  EXPECT_EQ(control[0], 0u);
  EXPECT_EQ(control[1] & 0x7FFFFFu, 0u);
  EXPECT_EQ(control[1] & 0x800000u, 0x800000u);
  const auto target = zur_exchange::assemble_tile_to_host_target_program(70, 0x60000, 0x1000, 512, 0x50008, 0x50160);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(segment_words(segment_at(plan, control[2])), target->headers);
  EXPECT_EQ(control[1] >> 24, target->headers.size());
}

// Both 0 & 0x3D and 2 & 0x3D are 0, so tile 0 has two roles in the first phase and only the
// requesting one in the second.
TEST(HostPlanTile, RequestTileWithItsOwnChunkRunsOneCombinedProgram) {
  // Tile 0 moves its own chunk and issues the requests for itself and tile 2.
  const std::vector<Phase> phases = {{{staged_chunk(0, 0x61000, 256), staged_chunk(2, 0x62000, 256, 0x2000)}},
                                     {{staged_chunk(2, 0x62100, 256, 0x2000)}}};
  const TileHostPlan plan = planned(0, phases);
  ASSERT_EQ(plan.calls.size(), 2u);

  const std::uint16_t both[] = {0, 2};
  const auto request = zur_exchange::assemble_host_xreq_program_for_targets(both, 0x50000);
  const auto target = zur_exchange::assemble_host_to_tile_target_program(0, 0x50180, 0x1000, 256, 0x50008);
  ASSERT_TRUE(request.has_value() && target.has_value());
  // The combined wrapper takes the target program and the request address; the request program is
  // not passed in.
  const auto combined = zur_exchange::wrap_combined_host_operation(0, target->program, 0x50000);
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(segment_words(segment_at(plan, plan.calls[0].program)), *combined);
  const auto control = control_of(plan, plan.calls[0]);
  ASSERT_EQ(control.size(), 3u);
  // Both roles share one table, with the target mask first and the packet headers behind it. The
  // order matters because the control block stores a single table address and a single count.
  std::vector<std::uint32_t> descriptors(request->target_mask.begin(), request->target_mask.end());
  descriptors.insert(descriptors.end(), target->headers.begin(), target->headers.end());
  EXPECT_EQ(segment_words(segment_at(plan, control[2])), descriptors);
  EXPECT_EQ(control[0], 0x61000u);
  // The count covers mask and headers together, bit 23 is clear because requests are issued, and
  // 256 bytes make 64 words.
  EXPECT_EQ(control[1], (static_cast<std::uint32_t>(descriptors.size()) << 24) | 64u);

  // Only tile 2 moves data in the second phase, so tile 0 just issues its request.
  const std::uint16_t only_two[] = {2};
  const auto second_request = zur_exchange::assemble_host_xreq_program_for_targets(only_two, 0x50000);
  ASSERT_TRUE(second_request.has_value());
  const auto request_only = zur_exchange::wrap_host_xreq_operation(0, second_request->program);
  ASSERT_TRUE(request_only.has_value());
  EXPECT_EQ(segment_words(segment_at(plan, plan.calls[1].program)), *request_only);
  const auto second_control = control_of(plan, plan.calls[1]);
  ASSERT_EQ(second_control.size(), 3u);
  EXPECT_EQ(second_control[1], 2u << 24);
}

// The direction of a chunk does not enter the target mask, so a staged and an outgoing chunk for
// the same tile lead to equal tables.
TEST(HostPlanTile, IdenticalDescriptorTablesAreStoredOnceAndCountedTwice) {
  // Tile 4 requests tile 70 in both phases: the same two target-mask words.
  const std::vector<Phase> phases = {{{staged_chunk(70, 0x60000, 64)}}, {{outgoing_chunk(70, 0x60000, 64)}}};
  const TileHostPlan plan = planned(4, phases);
  ASSERT_EQ(plan.calls.size(), 2u);
  const auto first = control_of(plan, plan.calls[0]);
  const auto second = control_of(plan, plan.calls[1]);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(first[2], second[2]);
  // Sharing stops at the tables: each phase keeps a control block of its own.
  EXPECT_NE(*plan.calls[0].control, *plan.calls[1].control);
  // Idle program, two programs, one table, two control blocks.
  EXPECT_EQ(plan.segments.size(), 6u);
  // The sum is 40 bytes although only 8 + 2 * 12 = 32 are stored, so this figure counts what the
  // phases ask for and not the memory they occupy.
  EXPECT_EQ(plan.data_bytes, 2u * (8 + 12));
}

TEST(HostPlanTile, ProgramsStartEightByteAligned) {
  // Tile 70 moves a small chunk in each of three phases; its program is a
  // whole number of words but not of 8-byte units, so each next program
  // starts 4 bytes after the previous one ends.
  const std::vector<Phase> phases(3, Phase{{staged_chunk(70, 0x60000, 64)}});
  const TileHostPlan plan = planned(70, phases, 0x5C000);
  const auto target = zur_exchange::assemble_host_to_tile_target_program(70, 0x50180, 0x1000, 64, 0x50008);
  ASSERT_TRUE(target.has_value());
  const auto program = zur_exchange::wrap_host_target_operation(70, target->program);
  ASSERT_TRUE(program.has_value());
  const auto bytes = static_cast<std::uint32_t>(4 * program->size());
  // The offsets below hold only for a program that ends four bytes off an eight-byte boundary. If
  // its size changes, this check fails first and shows why.
  ASSERT_EQ(bytes % 8, 4u);
  // Behind the 12-byte idle program at 0x5C000.
  EXPECT_EQ(plan.calls[0].program, 0x5C010u);
  EXPECT_EQ(plan.calls[1].program, 0x5C010u + bytes + 4);
  EXPECT_EQ(plan.calls[2].program, 0x5C010u + 2 * (bytes + 4));
  // The end of the code is the last program's own end, without rounding up to eight.
  EXPECT_EQ(plan.code_end, plan.calls[2].program + bytes);
}

TEST(HostPlanTile, FailuresNameTheirCause) {
  const std::vector<Phase> incoming = {{{staged_chunk(70, 0x60000, 4096)}}};
  // With no free range, even the first allocation fails.
  const std::vector<AddressRange> none;
  struct Case {
    const char* name;
    std::uint16_t tile;
    std::vector<Phase> phases;
    std::uint32_t code_base;
    std::vector<AddressRange> ranges;
    std::string message;
  };
  // Rounding 0xFFFFFFF9 up to eight already passes 2^32, while 0xFFFFFFF8 is aligned and fails
  // only when the 12 idle bytes are added. For the control block, the free 0x20 bytes must first
  // take the descriptor table, so the reported size is 12 and not the table's. The oversized table
  // has 258 words, more than the 255 a count byte can hold. Tile 1 meets the bad tile number as a
  // requester, since 4097 & 0x3D is 1.
  const std::vector<Case> cases = {
      {"code base past the last aligned address", 7, {}, 0xFFFFFFF9, kTileData,
       "invalid package build: host plan address overflow"},
      // The idle program itself would end past 2^32.
      {"idle program wraps", 7, {}, 0xFFFFFFF8, kTileData, "invalid package build: host plan address overflow"},
      // A 16-byte outgoing chunk has one packet plus the completion pair: four words.
      {"no room for the descriptor table", 70, {{{outgoing_chunk(70, 0x60000, 16)}}}, 0x5C000, none,
       "invalid package build: insufficient tile SRAM for 16 host-data bytes"},
      {"no room for the control block", 70, incoming, 0x5C000, {{0x60000, 0x60020}},
       "invalid package build: insufficient tile SRAM for 12 host-data bytes"},
      // 32 KiB towards the host: 128 packets, 258 descriptor words.
      {"too many descriptor words", 70, {{{outgoing_chunk(70, 0x60000, 0x8000)}}}, 0x5C000, kTileData,
       "invalid package build: host descriptor is not encodable"},
      {"transfer tile beyond the packet format", 1, {{{staged_chunk(4097, 0x60000, 64)}}}, 0x5C000, kTileData,
       "exchange encoding failed: host exchange address or length is not encodable"},
      {"chunk the encoder refuses", 70, {{{staged_chunk(70, 0x60000, 6)}}}, 0x5C000, kTileData,
       "exchange encoding failed: host exchange address or length is not encodable"},
  };
  for (const Case& c : cases) {
    const auto result = plan_tile(c.tile, c.phases, c.code_base, c.ranges);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(printed(result.error()), c.message) << c.name;
  }
}

TEST(HostPhaseControl, WordsAndEncodableLimits) {
  struct Case {
    std::uint32_t destination, descriptors;
    bool requests;
    std::uint32_t staged_length, table;
    // Empty when the inputs must be refused.
    std::optional<std::array<std::uint32_t, 3>> words;
  };
  // In the first row 8 << 24, bit 23 for no requests and 4096 / 4 = 0x400 combine to 0x08800400.
  // The third row sits at both limits: 255 descriptors, and 0x1FFFFFF bytes, which round down to
  // 0x7FFFFF words. One descriptor more, or a length of 0x2000000 giving 0x800000 words, no longer
  // fits its field.
  const std::vector<Case> cases = {
      {0x60000, 8, false, 4096, 0x59000, std::array<std::uint32_t, 3>{0x60000, 0x08800400, 0x59000}},
      {0, 2, true, 0, 0x59010, std::array<std::uint32_t, 3>{0, 0x02000000, 0x59010}},
      {0x70000, 255, true, 0x1FFFFFF, 0x59020, std::array<std::uint32_t, 3>{0x70000, 0xFF7FFFFF, 0x59020}},
      {0, 256, true, 0, 0x59000, std::nullopt},
      {0x60000, 8, false, 0x2000000, 0x59000, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto control = make_host_phase_control(c.destination, c.descriptors, c.requests, c.staged_length, c.table);
    if (!c.words) {
      ASSERT_FALSE(control.has_value());
      EXPECT_EQ(printed(control.error()), "invalid package build: host descriptor is not encodable");
      continue;
    }
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control_words(*control), *c.words);
  }
}

// The fit is judged by what a range would have left over, and the address returned is a multiple
// of four.
TEST(HostDataArena, TakesTheTightestFit) {
  struct Case {
    const char* name;
    std::vector<AddressRange> free;
    std::uint32_t size;
    std::optional<std::uint32_t> address;
    std::vector<AddressRange> left;
  };
  // In the alignment row, 12 bytes from 0x60001 start at 0x60004 and end at 0x60010, so the range
  // splits and the three bytes in front stay free. Rounding 0xFFFFFFFE up would wrap to 0, so that
  // range is passed over. From 0x60002 only 12 bytes remain after rounding, too few for 14.
  const std::vector<Case> cases = {
      {"tightest range wins", {{0x60000, 0x60100}, {0x70000, 0x70010}}, 16, 0x70000, {{0x60000, 0x60100}}},
      {"equal leftover: lower address", {{0x70000, 0x70020}, {0x60000, 0x60020}}, 16, 0x60000,
       {{0x60010, 0x60020}, {0x70000, 0x70020}}},
      {"start rounded up to four bytes", {{0x60001, 0x60020}}, 12, 0x60004, {{0x60001, 0x60004}, {0x60010, 0x60020}}},
      {"rounding past the top is skipped", {{0xFFFFFFFE, 0xFFFFFFFF}, {0x60000, 0x60010}}, 4, 0x60000,
       {{0x60004, 0x60010}, {0xFFFFFFFE, 0xFFFFFFFF}}},
      {"range too short after alignment", {{0x60002, 0x60010}}, 14, std::nullopt, {{0x60002, 0x60010}}},
      {"nothing free", {}, 16, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    DataArena arena{c.free};
    const auto address = arena.allocate(c.size);
    if (!c.address) {
      ASSERT_FALSE(address.has_value()) << c.name;
      EXPECT_EQ(printed(address.error()),
                "invalid package build: insufficient tile SRAM for " + std::to_string(c.size) + " host-data bytes")
          << c.name;
    } else {
      ASSERT_TRUE(address.has_value()) << c.name;
      EXPECT_EQ(*address, *c.address) << c.name;
    }
    // Compared after failures too: a refused request must leave the free list as it was. The
    // remaining ranges are expected in address order.
    EXPECT_EQ(arena.free, c.left) << c.name;
  }
}

// The request tile is the target & 0x3D, which drops bit 1 and everything from bit 6 up: 66 = 0x42
// goes to tile 0, and 70 = 0x46 to tile 4.
TEST(HostRequestTiles, TilesBelowSixtyFourWithBitOneClearIssueEveryRequest) {
  std::vector<Transfer> transfers;
  for (const std::uint16_t tile : {0, 1, 2, 5, 64, 66, 70, 1471}) transfers.push_back(staged_chunk(tile, 0x60000, 64));
  struct Case {
    std::uint16_t tile;
    std::vector<std::uint16_t> targets;
  };
  // 1471 = 0x5BF: its request tile is 0x3D.
  const std::vector<Case> cases = {
      {0, {0, 2, 64, 66}}, {1, {1}}, {4, {70}}, {5, {5}}, {0x3D, {1471}}, {2, {}}, {64, {}}, {70, {}},
  };
  // Tiles 2, 64 and 70 have transfers of their own yet request nothing, because the mask can never
  // yield their numbers.
  for (const Case& c : cases) EXPECT_EQ(zur_codegen::host::xreq_targets(transfers, c.tile), c.targets) << c.tile;
}

TEST(HostWords, LittleEndianInOrder) {
  const std::uint32_t values[] = {0x04030201, 0xA0B0C0D0};
  EXPECT_EQ(zur_codegen::host::words(values),
            (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0xD0, 0xC0, 0xB0, 0xA0}));
  // No words give no bytes, not an error.
  EXPECT_TRUE(zur_codegen::host::words({}).empty());
}

}  // namespace
