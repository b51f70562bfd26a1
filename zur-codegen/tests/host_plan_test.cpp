/*
 * Tests the host transfer planner and its two earlier steps on small hand-written bindings.
 * collect lays bindings back to back in the host's data and cuts slices into chunks of at most
 * 4,096 bytes, and batch sorts the chunks into rounds with at most one chunk per tile. plan turns
 * bindings into per-tile programs and segments plus the host's calls and pages. The tests compare
 * whole structures where the values can be worked out by hand, and the failure tests compare the
 * exact message text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/host/batch.hpp"
#include "zur-codegen/host/collect.hpp"
#include "zur-codegen/host/plan.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace {

using zur_codegen::host::BatchedTransfers;
using zur_codegen::host::Direction;
using zur_codegen::host::HostPackagePlan;
using zur_codegen::host::HostPhaseCall;
using zur_codegen::host::HostProgram;
using zur_codegen::host::PendingTransfer;
using zur_codegen::memory::AddressRange;
using zur_package::Binding;
using zur_package::HostCall;
using zur_package::HostPage;
using zur_package::HostSlice;
using zur_package::RegionSlice;

// What the package build reports for a host plan failure.
std::string printed(const zur_codegen::host::HostPlanError& error) {
  return zur_codegen::package::PackageBuildError(error).message();
}

// The bindings in the passing plan tests use tiles up to 9. The failure table also names tiles
// 4097 and 70000, which lie beyond this count.
constexpr std::uint16_t kTiles = 80;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Only the slices matter to these tests, so name, type and shape are fixed. A slice is written as
// tile, tile address, host offset and length.
Binding bound(std::vector<RegionSlice> slices) { return Binding{"x", "f16", {1}, std::move(slices)}; }

// Gives each tile the same single range. The count is a parameter so that a test can pass a list
// of the wrong length.
std::vector<std::vector<AddressRange>> tile_data(std::size_t tiles = kTiles) {
  return std::vector<std::vector<AddressRange>>(tiles, {{0x586E0, 0xE7BB0}});
}

struct HostLists {
  std::vector<Binding> weights, inputs, outputs;
};

// The declared error type is the package build's, so message() on a failure gives the text that a
// package build reports.
std::expected<HostPackagePlan, zur_codegen::package::PackageBuildError> plan_of(const HostLists& lists,
                                                                               std::uint32_t code_base = 0x5C000) {
  return zur_codegen::host::plan(lists.weights, lists.inputs, lists.outputs, kTiles, code_base, tile_data());
}

// A failure is recorded with its message, and the test goes on with an empty plan.
HostPackagePlan planned(const HostLists& lists, std::uint32_t code_base = 0x5C000) {
  auto result = plan_of(lists, code_base);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result ? *result : HostPackagePlan{};
}

// The pointer refers into the plan passed in, so that plan must outlive it. Null means there is no
// call of that name, which some tests expect.
const HostCall* call_named(const HostPackagePlan& plan, const std::string& name) {
  for (const HostCall& call : plan.exchange.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

std::vector<std::uint64_t> offsets_of(const std::vector<PendingTransfer>& chunks) {
  std::vector<std::uint64_t> out;
  for (const PendingTransfer& c : chunks) out.push_back(c.host_offset);
  return out;
}

// With no bindings at all the tiles do not even get the idle program. The code base is not a
// multiple of 8 here, and code_end must return it unchanged and not rounded up.
TEST(HostPlan, NoBindingsGiveTheEmptyPlan) {
  const HostPackagePlan plan = planned({}, 0x5C004);
  EXPECT_EQ(plan.programs, std::vector<HostProgram>(kTiles));
  EXPECT_EQ(plan.segments, std::vector<std::vector<zur_package::Segment>>(kTiles));
  EXPECT_EQ(plan.exchange, zur_package::HostExchange{});
  EXPECT_EQ(plan.data_bytes, 0u);
  EXPECT_EQ(plan.code_end, 0x5C004u);
  EXPECT_EQ(plan.staging_address, 0u);
}

// Bindings exist but have no bytes, so this is not the empty plan: each tile gets the 12-byte idle
// program, and code_end is 0x5C000 + 12 = 0x5C00C. Pages, the staging address and the run call are
// present too. The weight binding leads to no initialize call because it yields no chunk.
TEST(HostPlan, ZeroLengthSlicesLeaveOnlyIdlePrograms) {
  const HostPackagePlan plan =
      planned({{bound({{3, 0x60000, 0, 0}})}, {bound({{4, 0x60000, 8, 0}})}, {bound({{5, 0x60000, 0, 0}})}});
  ASSERT_EQ(plan.segments.size(), kTiles);
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    ASSERT_EQ(plan.segments[tile].size(), 1u) << tile;
    EXPECT_EQ(plan.segments[tile][0].address, 0x5C000u);
    EXPECT_EQ(plan.segments[tile][0].memory_size, 12u);
    EXPECT_EQ(plan.programs[tile], HostProgram{});
  }
  EXPECT_EQ(plan.code_end, 0x5C00Cu);
  EXPECT_EQ(plan.data_bytes, 0u);
  EXPECT_EQ(plan.exchange.pages, (std::vector<HostPage>{{0, 4096}, {1, 4096}}));
  EXPECT_EQ(plan.exchange.attached_pages, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(plan.exchange.initial_mark, 23u);
  EXPECT_EQ(plan.exchange.calls, (std::vector<HostCall>{HostCall{.name = "run", .mark_count = 0, .invocations = 1}}));
  EXPECT_EQ(plan.staging_address, 0x50180u);
}

TEST(HostPlan, LongSliceIsChunkedIntoConsecutiveRounds) {
  // Tile 5 has 10,000 bytes in one slice; tile 3 has a single small chunk.
  const HostPackagePlan plan = planned({{}, {bound({{5, 0x60000, 0, 10000}, {3, 0x61000, 10000, 64}})}, {}});
  const HostCall* run = call_named(plan, "run");
  ASSERT_NE(run, nullptr);
  // Windows: tile 3 is rank 0, tile 5 rank 1 (page offset 4,096).
  EXPECT_EQ(run->inputs, (std::vector<HostSlice>{{1, 0, 10000, 64},
                                                 {1, 4096, 0, 4096},
                                                 {1, 4096, 4096, 4096},
                                                 {1, 4096, 8192, 1808}}));
  // Tile 5 needs three rounds for 4,096 + 4,096 + 1,808 bytes, and tile 3 fits into the first. The
  // rounds therefore hold 2, 1 and 1 slices, and the ends are their running totals.
  EXPECT_EQ(run->input_batch_ends, (std::vector<std::uint32_t>{2, 3, 4}));
  // Three rounds in the run call give 2 * 3 - 1 marks.
  EXPECT_EQ(run->mark_count, 5u);
  EXPECT_TRUE(run->outputs.empty());
  EXPECT_EQ(call_named(plan, "initialize"), nullptr);
  EXPECT_EQ(plan.exchange.pages, (std::vector<HostPage>{{0, 4096}, {1, 8192}}));

  const auto& five = plan.programs[5].inputs;
  ASSERT_EQ(five.size(), 3u);
  for (const HostPhaseCall& call : five) EXPECT_TRUE(call.active);
  // Tile 3 is done after the first round but still gets a call for the other two, which runs the
  // idle program without a control block.
  const auto& three = plan.programs[3].inputs;
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(three[0].active);
  EXPECT_EQ(three[1], (HostPhaseCall{std::nullopt, 0x5C000, false}));
  EXPECT_EQ(three[2], (HostPhaseCall{std::nullopt, 0x5C000, false}));
  // Tile 7 has no chunk and issues no requests (its bit 1 is set).
  EXPECT_EQ(plan.programs[7].inputs, std::vector<HostPhaseCall>(3, HostPhaseCall{std::nullopt, 0x5C000, false}));
  EXPECT_GT(plan.code_end, 0x5C00Cu);
  EXPECT_GT(plan.data_bytes, 0u);
}

// The initialize call uses two marks per round and the run call one less than that. 8,192 bytes
// are exactly two chunks, so the weights-only row expects 2 * 2 = 4 and the last row 2 * (2 + 1) -
// 1 = 5 for run.
TEST(HostPlan, MarkCountsFollowTheRounds) {
  const Binding two_rounds = bound({{9, 0x60000, 0, 8192}});
  const Binding one_round = bound({{9, 0x60000, 0, 64}});
  struct Case {
    const char* name;
    HostLists lists;
    // No value means that there must be no initialize call at all.
    std::optional<std::uint32_t> initialize;
    std::uint32_t run;
  };
  const std::vector<Case> cases = {
      {"weights only", {{two_rounds}, {}, {}}, 4, 0},
      {"one input and one output round", {{}, {one_round}, {one_round}}, std::nullopt, 3},
      {"outputs only", {{}, {}, {two_rounds}}, std::nullopt, 3},
      {"everything", {{one_round}, {two_rounds}, {one_round}}, 2, 5},
  };
  for (const Case& c : cases) {
    const HostPackagePlan plan = planned(c.lists);
    ASSERT_FALSE(plan.exchange.calls.empty()) << c.name;
    EXPECT_EQ(plan.exchange.calls.back().name, "run") << c.name;
    EXPECT_EQ(plan.exchange.calls.back().mark_count, c.run) << c.name;
    const HostCall* init = call_named(plan, "initialize");
    ASSERT_EQ(init != nullptr, c.initialize.has_value()) << c.name;
    if (init == nullptr) continue;
    EXPECT_EQ(plan.exchange.calls.front().name, "initialize") << c.name;
    EXPECT_EQ(init->mark_count, *c.initialize) << c.name;
    EXPECT_TRUE(init->outputs.empty()) << c.name;
    // The last batch end equals the number of slices, so no weight slice is left out of the
    // rounds.
    EXPECT_EQ(init->inputs.size(), init->input_batch_ends.back()) << c.name;
  }
}

// The numbering covers tiles 2, 4 and 9 together, which puts tile 9 at 2 * 4,096 = 8,192 in both
// its input and its output. Numbering each list alone would put it at 0 for the inputs.
TEST(HostPlan, WindowsAreSharedByAllThreeLists) {
  // Tile 4 only sends outputs, yet holds window 1 between tiles 2 and 9.
  const HostPackagePlan plan = planned({{bound({{2, 0x60000, 0, 64}})},
                                        {bound({{9, 0x60000, 0, 64}})},
                                        {bound({{4, 0x62000, 0, 32}, {9, 0x61000, 32, 16}})}});
  const HostCall* init = call_named(plan, "initialize");
  const HostCall* run = call_named(plan, "run");
  ASSERT_TRUE(init != nullptr && run != nullptr);
  EXPECT_EQ(init->inputs, (std::vector<HostSlice>{{1, 0, 0, 64}}));
  EXPECT_EQ(run->inputs, (std::vector<HostSlice>{{1, 8192, 0, 64}}));
  EXPECT_EQ(run->outputs, (std::vector<HostSlice>{{1, 4096, 0, 32}, {1, 8192, 32, 16}}));
  EXPECT_EQ(run->output_batch_ends, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(plan.exchange.pages[1], (HostPage{1, 3 * 4096}));
  EXPECT_EQ(plan.programs[4].outputs.size(), 1u);
  EXPECT_TRUE(plan.programs[4].outputs[0].active);
  // Tile 4 moves no weights or inputs, yet it has an entry for each of those rounds, since all
  // tiles go through the same sequence.
  EXPECT_EQ(plan.programs[4].weights.size(), 1u);
  EXPECT_EQ(plan.programs[4].inputs.size(), 1u);
  // Tile 9 issues its own requests, so tile 4 idles while the inputs move.
  EXPECT_FALSE(plan.programs[4].inputs[0].active);
}

// Tile address and host offset advance together by 4,096 for each chunk, and the last chunk holds
// the remaining 1,808 bytes. The offset argument is read as the start and left at the end of the
// bindings.
TEST(HostCollect, ChunksCarryTheirTileAddressAndHostPosition) {
  std::uint64_t offset = 0;
  const std::vector<Binding> bindings = {bound({{5, 0x60000, 0, 10000}})};
  const auto chunks = zur_codegen::host::collect(bindings, Direction::TileToHost, offset);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(*chunks, (std::vector<PendingTransfer>{
                         {false, 0, 0x60000, 4096, 5, Direction::TileToHost, 0},
                         {false, 0, 0x61000, 4096, 5, Direction::TileToHost, 4096},
                         {false, 0, 0x62000, 1808, 5, Direction::TileToHost, 8192},
                     }));
  EXPECT_EQ(offset, 10000u);
}

TEST(HostCollect, BindingsLieBackToBackFromTheirLargestSliceEnd) {
  // The first binding ends at 100 (its empty slice counts), the second at 64.
  const std::vector<Binding> bindings = {bound({{1, 0x60000, 0, 40}, {2, 0x60000, 100, 0}}),
                                         bound({{3, 0x60000, 16, 48}, {4, 0x60000, 0, 16}}),
                                         bound({{5, 0x60000, 0, 4}})};
  std::uint64_t offset = 0;
  const auto chunks = zur_codegen::host::collect(bindings, Direction::HostToTile, offset);
  ASSERT_TRUE(chunks.has_value());
  // The second binding starts at 100, so its slices lie at 116 and 100, and the third starts at
  // 100 + 64 = 164. Chunks stay in slice order and are not sorted by host position.
  EXPECT_EQ(offsets_of(*chunks), (std::vector<std::uint64_t>{0, 116, 100, 164}));
  EXPECT_EQ(offset, 168u);
  // The running offset carries into a further call.
  const auto more = zur_codegen::host::collect(bindings, Direction::HostToTile, offset);
  ASSERT_TRUE(more.has_value());
  // The same bindings again, now from 168: each offset is the earlier one plus 168.
  EXPECT_EQ(offsets_of(*more), (std::vector<std::uint64_t>{168, 284, 268, 332}));
}

// Tile 9 has three chunks and therefore sets the number of rounds. Its chunks keep their given
// order, while tile 2 comes first within the first round although it is listed later.
TEST(HostBatch, RoundsTakeOneChunkPerTileInTileOrder) {
  const std::vector<PendingTransfer> chunks = {
      {false, 0, 0x60000, 64, 9, Direction::HostToTile, 0},
      {false, 0, 0x61000, 32, 9, Direction::HostToTile, 64},
      {false, 0, 0x62000, 16, 2, Direction::HostToTile, 96},
      {false, 0, 0x63000, 8, 9, Direction::HostToTile, 112},
  };
  // The window numbers are the caller's and may have gaps, as 0 and 7 show.
  const std::map<std::uint16_t, std::uint32_t> windows = {{2, 0}, {9, 7}};
  const auto batched = zur_codegen::host::batch(chunks, windows);
  ASSERT_TRUE(batched.has_value());
  ASSERT_EQ(batched->phases.size(), 3u);
  ASSERT_EQ(batched->phases[0].transfers.size(), 2u);
  EXPECT_EQ(batched->phases[0].transfers[0].tile, 2u);
  // Transfers address the host space with page 0, of 4,096 bytes, in front of page 1. Window 0
  // thus starts at 4,096 and window 7 at 8 * 4,096, while the host slices below count from the
  // start of page 1.
  EXPECT_EQ(batched->phases[0].transfers[0].host_address, 4096u);
  EXPECT_EQ(batched->phases[0].transfers[1],
            (zur_codegen::host::Transfer{false, 0, 0x60000, 8 * 4096, 64, 9, Direction::HostToTile}));
  EXPECT_EQ(batched->phases[2].transfers.size(), 1u);
  EXPECT_EQ(batched->phases[2].transfers[0].address, 0x63000u);
  EXPECT_EQ(batched->slices, (std::vector<HostSlice>{
                                 {1, 0, 96, 16}, {1, 7 * 4096, 0, 64}, {1, 7 * 4096, 64, 32}, {1, 7 * 4096, 112, 8}}));
  EXPECT_EQ(batched->batch_ends, (std::vector<std::uint32_t>{2, 3, 4}));

  // No chunks is a valid input and gives an empty result, not a failure.
  const auto nothing = zur_codegen::host::batch({}, windows);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, BatchedTransfers{});
}

TEST(HostBatch, WindowsBeyondTheHostPageFail) {
  const std::vector<PendingTransfer> chunks = {{false, 0, 0x60000, 64, 9, Direction::HostToTile, 0}};
  // Window 0xFFFFE starts at 0xFFFFE000 in page 1, and adding the 4,096 bytes of page 0 still fits
  // into 32 bits. For 0xFFFFF the page offset 0xFFFFF000 fits but the sum is 2^32. For 0x100000
  // the page offset itself is already 2^32, so a different message is due.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0xFFFFE, ""},
      {0xFFFFF, "invalid package build: host exchange offset overflow"},
      {0x100000, "invalid package build: host page offset overflow"},
  };
  for (const auto& [window, message] : cases) {
    const auto batched = zur_codegen::host::batch(chunks, {{9, window}});
    // An empty message stands for a row that must succeed.
    EXPECT_EQ(batched.has_value(), message.empty()) << window;
    if (!batched) {
      EXPECT_EQ(printed(batched.error()), message) << window;
    }
  }
}

TEST(HostPlan, StagesIncomingChunksOnly) {
  // Check the phases the tiles were planned from through what they run:
  // tile 9's control block names the real target of its staged chunk.
  const HostPackagePlan plan = planned({{bound({{9, 0x64000, 0, 64}})}, {}, {bound({{9, 0x65000, 0, 64}})}});
  const auto& segments = plan.segments[9];
  // The first control word, as stored.
  const auto destination = [&](const HostPhaseCall& call) {
    for (const auto& s : segments) {
      if (call.control && s.address == *call.control) {
        return std::vector<std::uint8_t>(s.data.begin(), s.data.begin() + 4);
      }
    }
    return std::vector<std::uint8_t>{};
  };
  ASSERT_EQ(plan.programs[9].weights.size(), 1u);
  ASSERT_EQ(plan.programs[9].outputs.size(), 1u);
  // The target 0x64000 appears as a little-endian word. The outgoing chunk has zero in that place,
  // because only an incoming one has to be copied from the staging area to its target.
  EXPECT_EQ(destination(plan.programs[9].weights[0]), (std::vector<std::uint8_t>{0x00, 0x40, 0x06, 0x00}));
  EXPECT_EQ(destination(plan.programs[9].outputs[0]), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(HostPlan, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    HostLists lists;
    std::string message;
  };
  // These two texts are each shared by several rows. The other rows spell out their own message.
  const std::string integer = "integer conversion failed: value out of range for the target integer type";
  const std::string packet = "exchange encoding failed: host exchange address or length is not encodable";
  // In the first row an empty slice ends its binding at 2^64 - 11, so the next binding's offset of
  // 20 passes the limit. In the third, 0xFFFFF000 + 4,096 is exactly 2^32, one more than a 32-bit
  // address can hold. Tile 4097 fits into 16 bits and so passes the integer conversion, but it is
  // refused when the packet is encoded.
  const std::vector<Case> cases = {
      {"host position past 2^64", {{}, {bound({{1, 0x60000, kMax64 - 10, 0}}), bound({{1, 0x60000, 20, 4}})}, {}},
       "invalid package build: host file offset overflow"},
      {"chunk host offset past 2^64", {{}, {bound({{1, 0x60000, kMax64 - 10, 64}})}, {}},
       "invalid package build: host file offset overflow"},
      {"tile address past 2^32", {{}, {}, {bound({{1, 0xFFFFF000, 0, 4096}})}},
       "invalid package build: host tile address overflow"},
      {"slice length beyond u32", {{bound({{1, 0x60000, 0, std::uint64_t{1} << 32}})}, {}, {}}, integer},
      {"tile beyond u16", {{bound({{70000, 0x60000, 0, 64}})}, {}, {}}, integer},
      {"incoming length not whole words", {{}, {bound({{1, 0x60000, 0, 6}})}, {}}, packet},
      {"outgoing address not word aligned", {{}, {}, {bound({{1, 0x60002, 0, 8}})}}, packet},
      {"incoming tile beyond the packet format", {{}, {bound({{4097, 0x60000, 0, 8}})}, {}}, packet},
  };
  for (const Case& c : cases) {
    const auto result = plan_of(c.lists);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }

  const std::vector<Binding> some = {bound({{1, 0x60000, 0, 64}})};
  // The number of range lists must match the 80 tiles exactly, so one too few and one too many
  // both fail. The rule holds even without bindings, where the plan would otherwise be empty.
  for (const std::size_t ranges : {0, 79, 81}) {
    for (const bool empty : {true, false}) {
      const std::vector<Binding> inputs = empty ? std::vector<Binding>{} : some;
      const auto result = zur_codegen::host::plan({}, inputs, {}, kTiles, 0x5C000, tile_data(ranges));
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(printed(result.error()), "invalid package build: host plan has no data ranges for every tile");
    }
  }

  // A tile's own planning failure ends the plan.
  auto cramped = tile_data();
  // Tile 9 alone is cut down to 16 bytes and the other tiles keep the full range, so a single
  // short tile is enough to fail the whole plan.
  cramped[9] = {{0x60000, 0x60010}};
  const auto result =
      zur_codegen::host::plan({}, std::vector<Binding>{bound({{9, 0x64000, 0, 64}})}, {}, kTiles, 0x5C000, cramped);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(printed(result.error()), "invalid package build: insufficient tile SRAM for 12 host-data bytes");
}

}  // namespace
