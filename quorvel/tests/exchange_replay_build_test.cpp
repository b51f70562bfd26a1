// The exchange phase replay builders on small hand-made phases: the tokens,
// the words the host expects after the phase, the programs of every tile,
// and every refusal of a phase that cannot be replayed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/exchange_stress/build_phase_replay.hpp"
#include "quorvel/exchange_stress/plan_phase_replay.hpp"
#include "quorvel/tests/exchange_replay_test_support.hpp"

namespace {

using namespace quorvel::exchange_stress;
using namespace quorvel_replay_test;
using zur_codegen::exchange::PhysicalExchangePhase;

// Elsewhere in these tests the expected words are computed with replay_token itself, so a changed
// mix would go unnoticed there. The two literals here pin it down, and the inequalities check that
// a step of one word or one tile gives another token.
TEST(ExchangeReplayToken, MixesTileAndWordAddress) {
  EXPECT_EQ(replay_token(0, 0x60000), 0x95A55A5AU);
  EXPECT_EQ(replay_token(1, 0x60000), 0x0B9223E3U);
  EXPECT_NE(replay_token(0, 0x60004), replay_token(0, 0x60000));
  EXPECT_NE(replay_token(2, 0x60000), replay_token(1, 0x60000));
}

// Transfer 0 leaves tile 0 at cycle 0 and is complete on tile 1 at cycle 12, the cycle in which
// tile 1 starts sending 0x61004. That address is the second word of the span received at 0x61000,
// so tile 3 must end with tile 0's token for 0x60004.
TEST(ExchangeReplayPlan, TransfersRunOnTokensInCycleOrder) {
  auto plan = plan_phase_replay(forwarding_phase(), 7);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  const auto t = replay_token;
  // Both receivers get the whole snapshot, and the forward carries the word
  // tile 1 received in the cycle it started, not tile 1's own token.
  const std::vector<ExpectedSpan> expected = {
      {0, 0x60000, {t(0, 0x60000), t(0, 0x60004)}},
      {0, 0x64000, {t(0, 0x64000)}},
      {1, 0x61000, {t(0, 0x60000), t(0, 0x60004)}},
      {2, 0x62000, {t(0, 0x60000), t(0, 0x60004)}},
      {3, 0x63000, {t(0, 0x60004)}},
  };
  // Vector equality also fixes the order, by tile and then address, and the joining of
  // neighbouring words into one span. The word at 0x64000 is only partner-busy, so it keeps its
  // own token.
  EXPECT_EQ(plan->expected, expected);

  // The tiles start from every touched word's own token, partner-busy words included.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::vector<std::uint8_t>>> data;
  for (const auto& piece : plan->data) data.emplace_back(piece.tile, piece.address, piece.bytes);
  // Turns words into bytes with the lowest byte first, so 0x95A55A5A becomes 5A 5A A5 95.
  auto bytes = [](std::vector<std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : words) {
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
    return out;
  };
  const std::vector<std::tuple<std::uint16_t, std::uint32_t, std::vector<std::uint8_t>>> initial = {
      {0, 0x60000, bytes({t(0, 0x60000), t(0, 0x60004)})},
      {0, 0x64000, bytes({t(0, 0x64000)})},
      {1, 0x61000, bytes({t(1, 0x61000), t(1, 0x61004)})},
      {2, 0x62000, bytes({t(2, 0x62000), t(2, 0x62004)})},
      {3, 0x63000, bytes({t(3, 0x63000)})},
  };
  EXPECT_EQ(data, initial);

  // The touched spans hold 2 + 1 + 2 + 2 + 1 words. The map is keyed by token, so two words with
  // equal tokens would share an entry and the size would fall below eight.
  ASSERT_EQ(plan->token_homes.size(), 8U);
  EXPECT_EQ(plan->token_homes.at(t(1, 0x61004)), (std::vector<TokenHome>{{1, 0x61004}}));
  EXPECT_EQ(plan->token_homes.at(t(3, 0x63000)), (std::vector<TokenHome>{{3, 0x63000}}));
  // Counts transfers, not the activities that each one puts on its sender, receivers and partners.
  EXPECT_EQ(plan->transfers, 2U);
  // Tile 1 sends from cycle 12 while its receive is busy until 14.
  EXPECT_EQ(plan->overlapping_tiles, 1U);
}

TEST(ExchangeReplayPlan, EveryTileRunsTheRowThenTheDelayThenTheTrap) {
  const auto physical = forwarding_phase();
  auto plan = plan_phase_replay(physical, 7);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // Every tile of the device gets a program, including those the phase has no row for.
  ASSERT_EQ(plan->programs.size(), 1472U);
  for (std::uint16_t tile : {0, 1, 3, 4, 1471}) {
    SCOPED_TRACE(tile);
    const auto& program = plan->programs[tile];
    EXPECT_EQ(program.tile, tile);
    ASSERT_EQ(program.steps.size(), 3U);
    // std::get throws when a step holds another kind, so these lookups check the order of the
    // steps as well as their contents.
    const auto& exchange = std::get<zur_codegen::tile::ExchangeStep>(program.steps[0].value);
    zur_codegen::tile::ExchangeStep row;
    row.address = 0x5C000;
    if (tile < physical.rows.size()) {
      row.words = physical.rows[tile];
      row.active = physical.active_tiles[tile];
      row.base_value = physical.receive_bases[tile];
    } else {
      // A tile past the end of the phase's rows still runs an exchange step, with this single word
      // as its row; active and base_value keep their defaults.
      row.words = {0x43A00000};
    }
    EXPECT_EQ(exchange, row);
    EXPECT_EQ(std::get<zur_codegen::tile::ComputeStep>(program.steps[1].value),
              (zur_codegen::tile::ComputeStep{"static_worker_delay",
                                        {zur_codegen::tile::TileAddress::absolute(0x60000)},
                                        {1},
                                        zur_codegen::tile::TileAddress::absolute(0x60000)}));
    // The checkpoint carries 7, the same phase number that was passed to the planner.
    EXPECT_EQ(std::get<zur_codegen::tile::CheckpointStep>(program.steps[2].value), (zur_codegen::tile::CheckpointStep{7, 0}));
  }
  // The loop copies its expected flag from the phase, so it would also pass if no tile were
  // active. This makes sure that at least tile 1 really is.
  EXPECT_TRUE(std::get<zur_codegen::tile::ExchangeStep>(plan->programs[1].steps[0].value).active);
}

TEST(ExchangeReplayPlan, PhasesThatCannotBeReplayedAreRefused) {
  struct Case {
    std::string name;
    // Edits a fresh forwarding phase in place, so each case differs from a replayable phase only
    // by its own change.
    std::function<void(PhysicalExchangePhase&)> change;
    std::string message;
  };
  // The overflow cases work on 32-bit byte addresses. 0x40000001 words put the last one at offset
  // 0x40000000 x 4 = 2^32, and this is reported ahead of the word count mismatch with transfer 0.
  // A two-word span at 0xFFFFFFFC has its second word at 2^32. In the last case transfer 1 is sent
  // at cycle 12, so a receive ending at 11 has nothing to deliver.
  const std::vector<Case> cases = {
      {"short flags", [](auto& p) { p.active_tiles.pop_back(); }, "exchange phase 7 has inconsistent per-tile metadata"},
      {"short row values", [](auto& p) { p.receive_bases.pop_back(); },
       "exchange phase 7 has inconsistent per-tile metadata"},
      {"short activities", [](auto& p) { p.activities.pop_back(); },
       "exchange phase 7 has inconsistent per-tile metadata"},
      {"row patch", [](auto& p) { p.row_patches[2] = {zur_codegen::exchange::ExchangeRowPatch{0, {1, 2}}}; },
       "exchange phase 7 uses repeat relocation; replay a concrete iteration instead"},
      {"outgoing base",
       [](auto& p) { p.outgoing_bases[1] = std::pair{zur_codegen::low::graph::BlockValueId{3}, 0u}; },
       "exchange phase 7 uses repeat relocation; replay a concrete iteration instead"},
      {"unaligned", [](auto& p) { p.activities[2][0].address = 0x62002; },
       "phase 7 transfer 0 has unaligned address 0x62002"},
      {"two senders", [](auto& p) { p.activities[3].push_back(activity(0, Kind::Send, 0, 10, 8, 0x60000, 2)); },
       "phase 7 transfer 0 has multiple senders"},
      {"no sender", [](auto& p) { p.activities[3].push_back(activity(5, Kind::Receive, 0, 10, 8, 0x68000, 2)); },
       "phase 7 transfer 5 has no sender"},
      {"no receivers", [](auto& p) { p.activities[2].push_back(activity(6, Kind::Send, 0, 10, 8, 0x68000, 2)); },
       "phase 7 transfer 6 has no receivers"},
      {"only a partner receives",
       [](auto& p) {
         p.activities[2].push_back(activity(6, Kind::Send, 0, 10, 8, 0x68000, 2));
         // A partner-busy tile is occupied by the transfer but takes no data, so it must not count
         // as a receiver.
         p.activities[3].push_back(activity(6, Kind::PartnerBusy, 0, 10, 8, 0x68000, 2));
       },
       "phase 7 transfer 6 has no receivers"},
      {"word counts", [](auto& p) { p.activities[2][0].words = 3; }, "phase 7 transfer 0 has inconsistent word counts"},
      {"offset overflow", [](auto& p) { p.activities[3].push_back(activity(0, Kind::Receive, 5, 14, 12, 0, 0x40000001)); },
       "activity offset overflow"},
      {"address overflow", [](auto& p) { p.activities[2][0].address = 0xFFFFFFFC; }, "activity address overflow"},
      {"receive before send", [](auto& p) { p.activities[3][0].end = 11; },
       "phase 7 transfer 1 completes a receive before its send snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto physical = forwarding_phase();
    c.change(physical);
    auto plan = plan_phase_replay(physical, 7);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message, c.message);
  }
}

// A receive completing in the cycle its send starts is still too early: the
// receive sorts first.
TEST(ExchangeReplayPlan, ReceiveCompletingAsItsSendStartsHasNoSnapshot) {
  // Only the end of the receive matters, not its start at cycle 2: it completes at 10, just as the
  // send begins. The same tie rule lets tile 1 of the forwarding phase send on a word that arrives
  // in cycle 12.
  auto physical = phase_of({{activity(0, Kind::Send, 10, 14, 12, 0x60000, 1)},
                            {activity(0, Kind::Receive, 2, 10, 10, 0x60000, 1)}});
  auto plan = plan_phase_replay(physical, 0);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message, "phase 0 transfer 0 completes a receive before its send snapshot");
}

TEST(ExchangeReplayBuild, PhaseIndexAndTransferWindowAreChecked) {
  // An empty package has no phases, so even index 0 is out of range.
  EXPECT_EQ(build_phase_replay(zur_codegen::package::CompiledPackage{}, 0, replay_toolchain(), replay_runtime_source())
                .error()
                .message,
            "exchange phase 0 is out of range");

  zur_codegen::exchange::ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = 64;
  snapshot.phases.resize(1);
  // The transfers stay blank because these refusals depend only on the number of phases and
  // transfers and on the window.
  snapshot.phases[0].transfers.resize(2);
  struct Case {
    std::uint64_t phase;
    // First transfer and optional limit. With two transfers a start of 3 is refused, while a start
    // of 2 is accepted and selects nothing, as the last test shows.
    ReplayTransferWindow window;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {1, {}, "exchange phase 1 is out of range"},
           {0, {3, std::nullopt}, "--exchange-replay-first-transfer is beyond the selected phase"},
           {0, {0, 0}, "--exchange-replay-transfer-limit must be nonzero"},
       }) {
    auto built =
        build_schedule_phase_replay(snapshot, c.phase, c.window, std::nullopt, replay_toolchain(), replay_runtime_source());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, c.message);
  }
}

TEST(ExchangeReplayBuild, PackagesAPhaseAndReportsIt) {
  auto physical = packagable_forwarding_phase();
  // A distinctive value that must come back as eventCycles=33 in the report line.
  physical.horizon = 33;
  ::testing::internal::CaptureStderr();
  auto built = build_physical_phase_replay(physical, 2, replay_toolchain(), replay_runtime_source());
  // Capture ends before the first assertion, since a failing ASSERT returns at once and would
  // leave stderr captured for later tests.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(err,
            "exchangeReplay phase=2 transfers=2 activeTiles=1 overlappingTiles=1 eventCycles=33 touchedSpans=5\n");
  EXPECT_EQ(built->application.tiles.size(), 1472U);
  EXPECT_EQ(built->phase, 2U);
  EXPECT_EQ(built->expected.size(), 5U);
  // The activities pass through unchanged because the readback uses them to explain a mismatch.
  EXPECT_EQ(built->activities, physical.activities);
  EXPECT_EQ(built->token_homes.size(), 8U);
}

TEST(ExchangeReplayBuild, FirstTransferAtTheEndReplaysNothing) {
  zur_codegen::exchange::ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = 64;
  snapshot.phases.resize(1);
  zur_codegen::exchange::ExchangeScheduleTransfer transfer;
  transfer.source = 0;
  transfer.source_addresses = {0x60000};
  transfer.destinations = {{1, 0x61000}};
  transfer.words = 4;
  // Both transfers are filled in, so the empty result comes from the window starting at 2, the end
  // of the list, and not from blank transfers.
  snapshot.phases[0].transfers = {transfer, transfer};
  ::testing::internal::CaptureStderr();
  auto built = build_schedule_phase_replay(snapshot, 0, {2, std::nullopt}, std::nullopt, replay_toolchain(),
                                           replay_runtime_source());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // The trailing space makes the last zero match as a whole number; the cycle and span counts
  // after it are left open.
  EXPECT_THAT(err, ::testing::StartsWith("exchangeReplay phase=0 transfers=0 activeTiles=0 overlappingTiles=0 "));
  // With no transfer selected no word is touched, so the host has nothing to compare and no token
  // to trace back.
  EXPECT_TRUE(built->expected.empty());
  EXPECT_TRUE(built->token_homes.empty());
}

}  // namespace
