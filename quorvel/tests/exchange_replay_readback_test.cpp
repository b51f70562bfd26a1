// The replay readback against the scripted simulated device: tiles of a
// small hand-made replay stop at the trap, the host samples their words,
// explains every mismatch and releases them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/diagnostic/checkpoint_poll.hpp"
#include "quorvel/exchange_stress/plan_phase_replay.hpp"
#include "quorvel/execute_exchange_replay.hpp"
#include "quorvel/tests/exchange_replay_test_support.hpp"
#include "quorvel/tests/scripted_device_support.hpp"
#include "zur-exchange/topology.hpp"

namespace {

using namespace quorvel_replay_test;
using quorvel::exchange_stress::ExpectedSpan;
using quorvel::exchange_stress::PhaseReplayPackage;
using quorvel::exchange_stress::replay_token;
using ::testing::HasSubstr;

constexpr std::uint32_t kTrapPc = 0x4C200;

std::uint16_t physical_of(std::uint16_t logical) { return *zur_exchange::Topology::z600().physical(logical); }

// The forwarding phase's expected words and activities on an application of
// its four tiles; the readback needs nothing else of the application.
PhaseReplayPackage forwarding_package() {
  const auto physical = forwarding_phase();
  auto plan = quorvel::exchange_stress::plan_phase_replay(physical, 7);
  EXPECT_TRUE(plan.has_value());
  PhaseReplayPackage package;
  for (std::uint16_t t = 0; t < 4; ++t) {
    zur_package::TileImage image;
    image.physical_tile = physical_of(t);
    package.application.tiles.push_back(image);
  }
  package.expected = plan->expected;
  package.activities = physical.activities;
  package.phase = 7;
  package.token_homes = plan->token_homes;
  return package;
}

class ExchangeReplayReadback : public quorvel_test::ScriptedDeviceTest {
 protected:
  void SetUp() override {
    ScriptedDeviceTest::SetUp();
    device.emplace(open_device());
    for (const auto& span : package.expected) {
      for (std::size_t i = 0; i < span.words.size(); ++i) {
        sim->set_sram_word(physical_of(span.tile), span.address + 4 * static_cast<std::uint32_t>(i), span.words[i]);
      }
    }
  }

  void stop_at_trap(std::uint16_t logical, std::uint32_t code = 2) {
    sim->set_context(physical_of(logical), 0, quorvel_test::stopped_context(2, kTrapPc, code));
  }
  void stop_all() {
    for (std::uint16_t t = 0; t < 4; ++t) stop_at_trap(t);
  }

  std::expected<void, zur_common::Error> service(std::uint64_t samples, std::vector<std::uint16_t> tiles = {}) {
    return package.service_readback(*device, samples, tiles, reached, err);
  }

  bool released(std::uint16_t logical) const {
    return sim->sram_word(physical_of(logical), kTrapPc) == quorvel::diagnostic::kCheckpointResumeWord;
  }

  PhaseReplayPackage package = forwarding_package();
  std::optional<zur_driver::Device> device;
  std::ostringstream err;
  bool reached = false;
};

TEST_F(ExchangeReplayReadback, WaitsForEveryTileThenServicesTheTrapOnce) {
  for (std::uint16_t t = 0; t < 3; ++t) stop_at_trap(t);
  ASSERT_TRUE(service(8192).has_value());
  EXPECT_FALSE(reached);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(sim->executed_instructions().empty());

  stop_at_trap(3);
  ASSERT_TRUE(service(8192).has_value());
  EXPECT_TRUE(reached);
  EXPECT_EQ(err.str(), "exchangeReplay phase=7 sampledWords=8\n");
  for (std::uint16_t t = 0; t < 4; ++t) {
    EXPECT_TRUE(released(t)) << t;
    EXPECT_EQ(sim->context(physical_of(t), 0).status, 0U) << t;
  }

  // A later poll does nothing, even with the tiles stopped again.
  stop_all();
  sim->set_sram_word(physical_of(3), 0x63000, 0);
  ASSERT_TRUE(service(8192).has_value());
  EXPECT_EQ(err.str(), "exchangeReplay phase=7 sampledWords=8\n");
}

// Five spans of 2, 1, 2, 2 and 1 words (8 in all), or one of ten. Each case
// corrupts words and tells whether the sample it takes reads any of them.
TEST_F(ExchangeReplayReadback, SamplesFollowTheSampleCountAndTheTileFilter) {
  struct Case {
    std::string name;
    std::uint64_t samples;
    std::vector<std::uint16_t> tiles;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> corrupt;
    std::optional<std::uint64_t> sampled;  // none: the readback fails
    std::vector<ExpectedSpan> spans = {};  // empty: the forwarding phase's
  };
  // Ten words 0x100.. on tile 0 from 0x60000.
  std::vector<ExpectedSpan> long_span{{0, 0x60000, {}}};
  for (std::uint32_t i = 0; i < 10; ++i) long_span[0].words.push_back(0x100 + i);
  const std::vector<Case> cases = {
      {"every word", 100, {}, {{1, 0x61004}}, std::nullopt},
      {"every word exactly", 8, {}, {}, 8},
      // S <= C: first words, then last words until C: all but the last word of span 3.
      {"first and last words", 7, {}, {{2, 0x62004}}, 7},
      {"last words read", 7, {}, {{1, 0x61004}}, std::nullopt},
      // S > C: the first words of spans floor(k x 5 / 2), k < 2: spans 0 and 2.
      {"first words of spread spans", 2, {}, {{0, 0x60004}, {0, 0x64000}, {2, 0x62000}}, 2},
      {"a spread span's first word", 2, {}, {{1, 0x61000}}, std::nullopt},
      {"tile filter", 100, {2, 3}, {{0, 0x60000}, {1, 0x61000}}, 3},
      {"filtered tile read", 100, {2, 3}, {{3, 0x63000}}, std::nullopt},
      // Offsets 0 and 9, then floor(j x 10 / 16) for j < 16: offsets 1 and 2.
      {"spread words", 4, {}, {{0, 0x6000C}, {0, 0x60020}}, 4, long_span},
      {"a spread word", 4, {}, {{0, 0x60008}}, std::nullopt, long_span},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    package = forwarding_package();
    if (!c.spans.empty()) package.expected = c.spans;
    SetUp();
    reached = false;
    err.str("");
    stop_all();
    for (const auto& [tile, address] : c.corrupt) sim->set_sram_word(physical_of(tile), address, 0x12345678);
    auto serviced = service(c.samples, c.tiles);
    if (!c.sampled) {
      ASSERT_FALSE(serviced.has_value());
      EXPECT_THAT(serviced.error().message, HasSubstr(" corrupted logical tile "));
      EXPECT_FALSE(reached);
      EXPECT_FALSE(released(0));
      continue;
    }
    ASSERT_TRUE(serviced.has_value()) << serviced.error().message;
    EXPECT_EQ(err.str(), fmt::format("exchangeReplay phase=7 sampledWords={}\n", *c.sampled));
  }
}

TEST_F(ExchangeReplayReadback, RefusesUntouchedFilteredTilesAndOtherStops) {
  stop_all();
  auto untouched = service(8192, {2, 9});
  ASSERT_FALSE(untouched.has_value());
  EXPECT_EQ(untouched.error().message, "exchange replay phase 7 has no touched words on logical tile 9");
  // Nothing was read through the worker context.
  EXPECT_TRUE(std::ranges::none_of(sim->executed_instructions(), [](const auto& e) { return e.context == 1; }));

  stop_at_trap(2, 3);
  auto other = service(8192);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, fmt::format("exchange replay phase 7 tile {} stopped with TEXCPT_PBRK1 (status 0x30)",
                                               physical_of(2)));
  EXPECT_FALSE(reached);
  EXPECT_FALSE(released(0));
}

TEST_F(ExchangeReplayReadback, MismatchesNameTheirTokensAndTransfers) {
  stop_all();
  const auto t = replay_token;
  // Tile 1 kept its own token where the forwarded word belongs, and holds a
  // word that is no token at all; tile 2 is wrong too but never read.
  sim->set_sram_word(physical_of(1), 0x61004, t(1, 0x61004));
  sim->set_sram_word(physical_of(1), 0x61000, 0xDEADBEEF);
  sim->set_sram_word(physical_of(2), 0x62000, 0);
  auto serviced = service(8192);
  ASSERT_FALSE(serviced.has_value());
  const std::string transfers =
      "[(0, 0, Send, 0, 10, 393216, 2), (0, 1, PartnerBusy, 12, 18, 409600, 1), (1, 0, Receive, 5, 14, 397312, 2), "
      "(1, 1, Send, 12, 20, 397316, 1), (2, 0, Receive, 5, 14, 401408, 2), (3, 1, Receive, 15, 24, 405504, 1)]";
  const std::string first = fmt::format(
      "(397312, {}, 3735928559, Some([(0, 393216)]), None, [(0, Receive, 5, 14, 12)], "
      "[(0, Receive, 5, 14, 397312, 2), (1, Send, 12, 20, 397316, 1)], "
      "[(0, 0, Send, 0, 10, 393216, 2), (1, 0, Receive, 5, 14, 397312, 2), (2, 0, Receive, 5, 14, 401408, 2)], "
      "[(1, Receive, 0, 1, Send, 12, 20, 397316, 1)])",
      t(0, 0x60000));
  const std::string second = fmt::format(
      "(397316, {}, {}, Some([(0, 393220)]), Some([(1, 397316)]), [(0, Receive, 5, 14, 12), (1, Send, 12, 20, 18)], "
      "[(0, Receive, 5, 14, 397312, 2), (1, Send, 12, 20, 397316, 1)], "
      "[(0, 0, Send, 0, 10, 393216, 2), (0, 1, PartnerBusy, 12, 18, 409600, 1), (1, 0, Receive, 5, 14, 397312, 2), "
      "(1, 1, Send, 12, 20, 397316, 1), (2, 0, Receive, 5, 14, 401408, 2), (3, 1, Receive, 15, 24, 405504, 1)], "
      "[(1, Receive, 0, 1, Send, 12, 20, 397316, 1), (1, Send, 1, 0, Receive, 5, 14, 397312, 2)])",
      t(0, 0x60004), t(1, 0x61004));
  EXPECT_EQ(serviced.error().message,
            "exchange replay phase 7 corrupted logical tile 1: [" + first + ", " + second + "]");
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(released(0));
}

TEST_F(ExchangeReplayReadback, PollTurnsAFailureIntoAnInvalidDriverError) {
  stop_all();
  stop_at_trap(1, 5);
  std::vector<std::uint16_t> tiles;
  quorvel::ReplayReadback run{.package = &package, .samples = 8192, .tiles = tiles, .err = &err};
  auto polled = quorvel::replay_readback_poll(*device, run);
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error().kind, zur_driver::DriverError::Kind::Invalid);
  EXPECT_THAT(polled.error().message(), HasSubstr(fmt::format("exchange replay phase 7 tile {} stopped with ", physical_of(1))));

  stop_all();
  ASSERT_TRUE(quorvel::replay_readback_poll(*device, run).has_value());
  EXPECT_TRUE(run.reached);
}

}  // namespace
