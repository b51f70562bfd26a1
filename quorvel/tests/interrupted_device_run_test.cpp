// Ctrl-C, SIGTERM, a closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) end a run
// whose device is busy, as the shell expects of any program (status 130, 143,
// 129 and 131), and leave no temporary file. The runs start no thread before
// the device opens: one reuses a package, the other takes the exchange-stress
// road. On the scripted device the host's call is never acknowledged, so each
// run waits on the device until a signal ends it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/tests/child_program.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "zur-common/testing/scratch.hpp"

namespace interrupted_device_run_test {
namespace {

namespace fs = std::filesystem;
namespace rt = quorvel_road_test;
using quorvel_child_program::ChildProgram;
using quorvel_child_program::temporary_files;
using namespace std::chrono_literals;

// Logged once the host has handed the device its call and waits for it.
constexpr const char* kWaitingOnTheDevice = "invoking streaming host exchange call";

std::vector<std::string> device_arguments(const std::string& device) {
  return {rt::capture_path().string(), "--sdk",  rt::sdk_path().string(), "--device", device, "--tiles", "64",
          "--timeout-seconds",         "600"};
}

TEST(InterruptedDeviceRun, RequestsToEndTheRunEndItWithTheShellsStatus) {
  rt::use_test_kernel_cache();
  const zur_common::testing::ScratchDir scratch("quorvel-interrupted-run");
  // The package the reusing runs load, built and passed on the executing device.
  const fs::path attention = scratch.path() / "attention.zurexe";
  {
    auto args = device_arguments("sim:z600");
    args.insert(args.end(), {"--workload", "attention-smoke", "--package", attention.string()});
    ChildProgram build(args, {.directory = scratch.path()});
    ASSERT_EQ(build.status_within(600s), std::optional<int>(0)) << build.output();
  }

  struct Case {
    std::string name;
    std::vector<std::string> road;
    int signal;
    int status;
  };
  const std::vector<std::string> reuse{"--workload", "attention-smoke", "--reuse-package", "--package",
                                       attention.string()};
  const std::vector<std::string> stress{"--workload", "exchange-stress", "--package", "stress.zurexe"};
  const std::vector<Case> cases{
      {"reused package, Ctrl-C", reuse, SIGINT, 130},
      {"reused package, SIGTERM", reuse, SIGTERM, 143},
      {"exchange stress, Ctrl-C", stress, SIGINT, 130},
      {"exchange stress, SIGTERM", stress, SIGTERM, 143},
      {"reused package, closed terminal", reuse, SIGHUP, 129},
      {"reused package, Ctrl-\\", reuse, SIGQUIT, 131},
      {"exchange stress, closed terminal", stress, SIGHUP, 129},
      {"exchange stress, Ctrl-\\", stress, SIGQUIT, 131},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path directory = scratch.path() / std::to_string(c.signal) / c.road[1];
    fs::create_directories(directory);
    auto args = device_arguments("sim:z600,scripted");
    args.insert(args.end(), c.road.begin(), c.road.end());
    ChildProgram run(args, {.directory = directory});
    ASSERT_TRUE(run.wait_for_output(kWaitingOnTheDevice, 600s)) << run.output();
    run.send(c.signal);
    // A bound only so that a run that ignores the signal fails instead of hanging.
    EXPECT_EQ(run.status_within(60s), std::optional<int>(c.status)) << run.output();
    EXPECT_EQ(temporary_files(scratch.path()), std::vector<fs::path>{});
    EXPECT_EQ(temporary_files(rt::test_kernel_cache()), std::vector<fs::path>{});
  }
}

}  // namespace
}  // namespace interrupted_device_run_test
