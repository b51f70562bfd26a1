#include "zur-common/testing/patience.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace patience_test {
namespace {

using namespace std::chrono_literals;
using zur_common::testing::machine_slowness;
using zur_common::testing::PatienceClock;
using zur_common::testing::process_tree_cpu_ticks;
using zur_common::testing::ProgressWatch;
using zur_common::testing::stretched;

TEST(Patience, SlownessFollowsTheLoadPerCoreAndTheStartUp) {
  struct Case {
    double load;
    unsigned cpus;
    std::chrono::milliseconds startup;
    double slowness;
  };
  const Case cases[] = {
      {0.5, 8, 1s, 1.0},   // an idle machine never shortens a wait
      {8.0, 8, 1s, 1.0},   // one runnable process per core
      {24.0, 8, 1s, 3.0},  // eight helpers building with three jobs each
      {6.0, 2, 1s, 3.0},   // the same on two cores
      {1.0, 8, 20s, 4.0},  // a browser start four times the nominal one
      {16.0, 4, 10s, 4.0},
      {3.0, 0, 0s, 1.0},  // nothing known about the cores
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(machine_slowness(c.load, c.cpus, c.startup, 5s), c.slowness)
        << c.load << " on " << c.cpus << ", start-up " << c.startup.count();
  }
  EXPECT_EQ(stretched(20s, 3.0), 60s);
  EXPECT_EQ(stretched(20s, 0.5), 20s);
}

// A process that keeps gaining CPU time is waited for however long it takes,
// up to the ceiling; one that stands still for the idle limit is given up.
TEST(Patience, WaitsWhileTheProcessWorks) {
  const auto start = PatienceClock::time_point{};
  struct Step {
    std::chrono::seconds at;
    std::uint64_t ticks;
    bool in_vain;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"slow but working", {{30s, 1, false}, {90s, 2, false}, {150s, 3, false}, {209s, 4, false}}},
      {"stalled", {{30s, 1, false}, {89s, 1, false}, {90s, 1, true}}},
      {"never started", {{59s, 0, false}, {60s, 0, true}}},
      {"working past the ceiling", {{50s, 1, false}, {100s, 2, false}, {299s, 3, false}, {300s, 4, true}}},
  };
  for (const Case& c : cases) {
    ProgressWatch watch(start, 0, 60s, 300s);
    for (const Step& step : c.steps) {
      EXPECT_EQ(watch.in_vain(start + step.at, step.ticks), step.in_vain) << c.what << " at " << step.at.count();
    }
  }
  ProgressWatch watch(start, 7, 60s, 300s);
  watch.in_vain(start + 45s, 7);
  EXPECT_EQ(watch.idle(), 45s);
}

// The browser works in processes it starts; their CPU time is its progress.
TEST(Patience, CountsTheCpuTimeOfDescendants) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    }
    ::pause();
    ::_exit(0);
  }
  ::setpgid(child, child);
  // The child itself sleeps: only its grandchild's work can make the count grow.
  std::uint64_t ticks = 0;
  const auto give_up = PatienceClock::now() + 120s;
  while (ticks < 5 && PatienceClock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    ticks = process_tree_cpu_ticks(child).value_or(0);
  }
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_GE(ticks, 5u);
  EXPECT_FALSE(process_tree_cpu_ticks(child));
}

}  // namespace
}  // namespace patience_test
