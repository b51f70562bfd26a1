// The exchange-stress workload end to end on the executing simulated device:
// each pattern is built, written, loaded and run under the watchdog, and the
// tiles' own comparisons (and, for "base", the host readback) pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace rt = quorvel_road_test;
using ::testing::HasSubstr;
using ::testing::Not;

class ExchangeStressEndToEnd : public rt::RoadTest {
 protected:
  // The built program itself, standard output and error joined.
  rt::RoadRun stress(std::vector<std::string> options) {
    options.insert(options.begin(), {"--workload", "exchange-stress"});
    return rt::program_run_without_info(with_device(std::move(options)));
  }
};

TEST_F(ExchangeStressEndToEnd, EveryPatternPassesOnTheExecutingDevice) {
  struct Case {
    std::vector<std::string> options;
    std::string cases;
    std::string stderr_line;
  };
  const std::vector<Case> cases = {
      {{"--exchange-pattern", "base"}, "128", "exchange hardwareReadback=PASS spans=14 words=1792\n"},
      {{"--tiles", "64", "--exchange-cases", "12"},
       "12",
       "exchangeStress seed=0x4950553231000001 pattern=random cases=12 transfers="},
      {{"--exchange-pattern", "overlap", "--exchange-cases", "12"}, "12", "pattern=overlap cases=12"},
      {{"--exchange-pattern", "loopback", "--exchange-cases", "18"}, "18", "pattern=loopback cases=18"},
      {{"--exchange-pattern", "delta", "--exchange-cases", "50"}, "1", "exchange hardwareReadback=PASS spans=5 words=44\n"},
      {{"--exchange-pattern", "wide", "--exchange-cases", "4"}, "4", "exchange hardwareReadback=PASS spans=6 words=1536\n"},
      {{"--exchange-pattern", "wide", "--exchange-wide-first-case", "12", "--exchange-cases", "4",
        "--exchange-wide-explicit-config", "--exchange-wide-all-active", "--exchange-wide-source", "1",
        "--exchange-wide-first-destination", "4", "--exchange-wide-pairs", "2"},
       "4",
       "exchangeWide case=15 region=interleaved->standard sourceElement=1 destinationElement=1 source=1 "
       "destinations=[4, 5, 6, 7]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    SetUp();
    const auto r = stress(c.options);
    const std::string& err = r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::EndsWith("package=" + package().string() + " seed=0x4950553231000001 exchangeCases=" +
                                           c.cases + " hardwareTest=PASS\n"));
    EXPECT_THAT(err, HasSubstr(c.stderr_line));
    EXPECT_THAT(err, Not(HasSubstr("exchange watchdog")));
  }
}

// In process, on the device the program itself finds behind "sim:z600": a
// fresh one that takes its tier from the path, so its tiles execute. The
// fixture's own device is scripted: its tiles answer host-call marks only from
// a script, so the "run" call would wait for its first acknowledgement at
// 0x3030 until the mark timeout.
TEST_F(ExchangeStressEndToEnd, RandomPatternPassesInProcess) {
  const auto earlier = zur_sim::device::installed_device();
  auto executing = std::make_shared<zur_sim::device::SimulatedDevice>(std::nullopt);
  zur_sim::device::install_device(executing);
  // The builder's summary and the watchdog write to the process's standard error.
  std::ostringstream process_err;
  std::streambuf* const kept_err = std::cerr.rdbuf(process_err.rdbuf());
  const auto r = run(with_device({"--workload", "exchange-stress", "--tiles", "64", "--exchange-cases", "3"}));
  std::cerr.rdbuf(kept_err);
  zur_sim::device::install_device(earlier);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "package=" + package().string() + " seed=0x4950553231000001 exchangeCases=3 hardwareTest=PASS\n");
  EXPECT_THAT(process_err.str(), HasSubstr("exchangeStress seed=0x4950553231000001 pattern=random cases=3 transfers="));
  EXPECT_THAT(process_err.str(), Not(HasSubstr("exchange watchdog")));
  EXPECT_EQ(executing->violations(), std::vector<std::string>{});
  EXPECT_EQ(executing->tier(), zur_sim::device::Tier::Executing);
}

TEST_F(ExchangeStressEndToEnd, DefaultRandomRunPrintsTheSummaryWithTheDefaults) {
  const auto r = stress({});
  const std::string& err = r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(err, ::testing::ContainsRegex("exchangeStress seed=0x4950553231000001 pattern=random cases=128 "
                                            "transfers=[0-9]+ activeTiles=1472 maxWords=256 maxTransfers=8 "
                                            "maxComputeDelay=2048\n"));
  EXPECT_THAT(err, Not(HasSubstr("hardwareReadback")));
  EXPECT_THAT(r.out, HasSubstr("exchangeCases=128 hardwareTest=PASS"));
}

TEST_F(ExchangeStressEndToEnd, DiagnosticCaseWithoutARowEndsBeforeTheDevice) {
  const auto r = stress({"--exchange-pattern", "base", "--exchange-diagnostics", "--exchange-diagnostic-case", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("exchange diagnostic case 8 is out of range"));
  EXPECT_THAT(r.err, Not(HasSubstr("exchangeStress")));
  const auto shown = stress({"--exchange-pattern", "base", "--exchange-diagnostics"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.err, HasSubstr("exchangeCase=0 row=0x5c000.."));
}

}  // namespace
