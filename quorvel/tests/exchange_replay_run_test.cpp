// A built replay package run on the scripted simulated device: every tile
// stops at the readback trap while the "run" call waits, the host services
// the trap once, acknowledges the call's last mark and checks completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/diagnostic/checkpoint_poll.hpp"
#include "quorvel/exchange_stress/build_phase_replay.hpp"
#include "quorvel/execute_exchange_replay.hpp"
#include "quorvel/tests/exchange_replay_test_support.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "quorvel/tests/scripted_device_support.hpp"
#include "zur-common/log.hpp"
#include "zur-exchange/topology.hpp"

namespace {

using quorvel::exchange_stress::PhaseReplayPackage;
using zur_sim::device::CheckpointStop;
using zur_sim::device::MarkStep;
using zur_sim::device::TileCheckpoints;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint32_t kRunTrapPc = 0x4C300;

const PhaseReplayPackage& built_replay() {
  static const PhaseReplayPackage* built = [] {
    quorvel_road_test::use_test_kernel_cache();
    ::testing::internal::CaptureStderr();
    auto package = quorvel::exchange_stress::build_physical_phase_replay(
        quorvel_replay_test::packagable_forwarding_phase(), 3, quorvel_replay_test::replay_toolchain(),
        quorvel_replay_test::replay_runtime_source());
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(package.has_value()) << (package ? "" : package.error().message);
    return new PhaseReplayPackage(package ? std::move(*package) : PhaseReplayPackage{});
  }();
  return *built;
}

class ExchangeReplayRun : public quorvel_test::ScriptedDeviceTest {
 protected:
  const PhaseReplayPackage& package = built_replay();
  const zur_package::Application& app = package.application;

  std::vector<std::uint16_t> tiles() const {
    std::vector<std::uint16_t> out;
    for (const auto& image : app.tiles) out.push_back(static_cast<std::uint16_t>(image.physical_tile));
    return out;
  }

  // The "run" call's first acknowledgement held while the tiles stop at
  // `stops`, and one step more for the host's closing acknowledgement.
  void script(std::vector<CheckpointStop> stops) {
    const auto& run = quorvel_runner_test::host_call(app, "run");
    std::vector<MarkStep> steps(run.mark_count + 1);
    if (!stops.empty()) steps.front().checkpoints = TileCheckpoints{tiles(), std::move(stops)};
    sim->script_marks(steps);
  }

  // The simulated words where the replay reads them.
  void place_expected() {
    for (const auto& span : package.expected) {
      const std::uint16_t physical = *zur_exchange::Topology::z600().physical(span.tile);
      for (std::size_t i = 0; i < span.words.size(); ++i) {
        sim->set_sram_word(physical, span.address + 4 * static_cast<std::uint32_t>(i), span.words[i]);
      }
    }
  }

  struct Outcome {
    std::expected<void, zur_common::Error> result;
    std::string err;
    std::string log;
  };

  // Loads the package, then puts the simulated words in place (loading
  // brings the initial tokens) and lets `change` alter them.
  Outcome run_replay(const std::function<void()>& change = {}) {
    clock.step = std::chrono::microseconds(1);
    auto runtime = loaded_runtime(app, app.host_exchange.initial_mark);
    if (!runtime) return {std::unexpected(zur_common::Error::msg("not loaded")), "", ""};
    place_expected();
    if (change) change();
    runtime->device().set_clock(clock.clock());
    // Released tiles finish while the host waits.
    *clock.on_sleep = [this](int) {
      for (std::uint16_t tile : tiles()) {
        if (sim->context(tile, 0).state == 1) sim->set_context(tile, 0, zur_sim::device::TileContext{});
      }
    };
    std::ostringstream err, log;
    zur_common::log::install({*zur_common::log::Filter::parse("warn"), zur_common::log::Format::Json}, &log);
    auto result = quorvel::run_exchange_replay(*runtime, package, quorvel::ReplayReadbackOptions{}, err);
    zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
    *clock.on_sleep = nullptr;
    return {std::move(result), err.str(), log.str()};
  }
};

TEST_F(ExchangeReplayRun, ServicesTheTrapThenAcknowledgesTheLastMark) {
  ASSERT_EQ(app.tiles.size(), 1472U);
  script({CheckpointStop{kRunTrapPc, 2}});
  sim->clear_access_log();
  const auto outcome = run_replay();
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message << "\n" << outcome.log;
  EXPECT_EQ(outcome.err, "exchangeReplay phase=3 sampledWords=8\n");
  for (std::uint16_t tile : tiles()) {
    ASSERT_EQ(sim->sram_word(tile, kRunTrapPc), quorvel::diagnostic::kCheckpointResumeWord) << tile;
  }
  // The host's acknowledgement of the last mark follows the release, and the
  // device took it.
  const auto log = sim->access_log();
  auto is_resume_word = [](const zur_sim::device::AccessEvent& e) {
    return e.kind == zur_sim::device::AccessEvent::Kind::Write && e.value == quorvel::diagnostic::kCheckpointResumeWord;
  };
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count_if(log, is_resume_word)), tiles().size());
  const auto last_resume = std::find_if(log.rbegin(), log.rend(), is_resume_word);
  const zur_sim::device::AccessEvent closing{zur_sim::device::AccessEvent::Kind::Write, 0x3030, 1};
  EXPECT_NE(std::find(log.rbegin(), last_resume, closing), last_resume);
  EXPECT_EQ(sim->pending_mark_steps(), 0U);
}

TEST_F(ExchangeReplayRun, FailuresOfTheCallAndACallWithoutTheTrap) {
  // A wrong word ends the call as an invalid driver error, after the event
  // with the error and the device's state.
  script({CheckpointStop{kRunTrapPc, 2}});
  auto failed =
      run_replay([this] { sim->set_sram_word(*zur_exchange::Topology::z600().physical(3), 0x63000, 0x0BADF00D); });
  ASSERT_FALSE(failed.result.has_value());
  // Found by the host's comparison, so no timeout.
  EXPECT_THAT(failed.result.error().message, StartsWith("invalid device data: exchange replay phase 3 "
                                                        "corrupted logical tile 3: [(405504, "));
  EXPECT_THAT(failed.log, HasSubstr("\"message\":\"exchange replay failed\""));
  EXPECT_THAT(failed.log, HasSubstr("invalid device data: exchange replay phase 3 corrupted logical tile 3"));
  EXPECT_THAT(failed.log, HasSubstr("\"device\":\""));
  EXPECT_FALSE(failed.err.starts_with("exchangeReplay"));

  TearDown();
  SetUp();
  script({});
  auto untrapped = run_replay();
  ASSERT_FALSE(untrapped.result.has_value());
  EXPECT_EQ(untrapped.result.error().message, "exchange replay completed without reaching its readback trap");
  EXPECT_EQ(untrapped.err, "");
}

}  // namespace
