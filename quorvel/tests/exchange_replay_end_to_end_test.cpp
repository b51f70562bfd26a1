// Exchange phase replays end to end on the executing simulated device: phase
// 0 of gemm-smoke at 64 tiles replayed from the fresh build, and from the
// schedule the same build exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace rt = quorvel_road_test;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class ExchangeReplayEndToEnd : public rt::RoadTest {
 protected:
  // The built program itself, standard output and error joined, without
  // its info events.
  rt::RoadRun program(std::vector<std::string> options) {
    return rt::program_run_without_info(with_device(std::move(options)));
  }
};

TEST_F(ExchangeReplayEndToEnd, GemmPhaseReplaysFromTheBuildAndFromItsExportedSchedule) {
  const std::string pass = "package=" + package().string() + " exchangeReplayPhase=0 hardwareTest=PASS\n";
  const std::vector<std::string> workload = {"--workload", "gemm-smoke", "--tiles", "64"};

  auto options = workload;
  options.insert(options.end(), {"--exchange-replay-phase", "0"});
  const auto fresh = program(options);
  EXPECT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_THAT(fresh.out, ContainsRegex("exchangeReplay phase=0 transfers=[1-9][0-9]* activeTiles=[1-9]"));
  EXPECT_THAT(fresh.out, ContainsRegex("exchangeReplay phase=0 sampledWords=[1-9]"));
  EXPECT_THAT(fresh.out, EndsWith(pass));

  const std::string schedule = (scratch() / "schedule.json").string();
  options = workload;
  options.insert(options.end(), {"--export-exchange-schedule", schedule});
  const auto exported = program(options);
  ASSERT_EQ(exported.status, 0) << exported.out;

  const auto replayed = program({"--replay-exchange-schedule", schedule, "--exchange-replay-phase", "0"});
  EXPECT_EQ(replayed.status, 0) << replayed.out;
  EXPECT_THAT(replayed.out, ContainsRegex("exchangeReplay phase=0 sampledWords=[1-9]"));
  EXPECT_THAT(replayed.out, EndsWith(pass));
}

}  // namespace
