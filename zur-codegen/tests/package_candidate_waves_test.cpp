// Candidates evaluated in memory-bounded waves: the winner is always the
// lowest succeeding index, as one ordered scan finds it, whatever the wave
// sizes and thread count; no index past the winner's wave is evaluated; and
// the wave size follows the memory each candidate took.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "zur-codegen/package/local/candidate_waves.hpp"
#include "zur-common/testing/scratch.hpp"

namespace package_candidate_waves_test {

namespace {

using zur_codegen::package::local::find_first_in_waves;
using zur_common::FollowerLane;
using zur_codegen::package::local::kFirstWaveCandidates;
using zur_codegen::package::local::step_wave_size;
using zur_codegen::package::local::wave_size;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(CandidateWaves, WaveSizeFitsHalfOfTheRoomLeft) {
  struct Case {
    std::string name;
    std::uint64_t per_candidate;
    std::optional<std::uint64_t> available;
    std::size_t threads;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"nothing measured", 0, 16 * kGiB, 8, 8},
      {"no room known", 4 * kGiB, std::nullopt, 8, 8},
      {"two fit in half", 4 * kGiB, 16 * kGiB, 8, 2},
      {"just under two", 4 * kGiB, 16 * kGiB - 4, 8, 1},
      {"too large for half still gets one", 12 * kGiB, 16 * kGiB, 8, 1},
      {"small candidates are bounded by the threads", 1024, 16 * kGiB, 8, 8},
      {"no threads counts as one", 1024, 16 * kGiB, 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(wave_size(c.per_candidate, c.available, c.threads), c.expected) << c.name;
}

// A step's first wave has no more than a leader and a follower, and waits
// for a measurement; later ones are as wide as the memory allows.
TEST(CandidateWaves, AStepsWavesFollowTheLastMeasuredGrowth) {
  struct Case {
    std::string name;
    std::size_t begin;
    std::optional<std::uint64_t> per_candidate;
    std::optional<std::uint64_t> available;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"nothing measured yet", 0, std::nullopt, 64 * kGiB, 1},
      {"nothing measured yet, later wave", 3, std::nullopt, 64 * kGiB, 1},
      {"a first wave is capped", 0, kGiB, 64 * kGiB, kFirstWaveCandidates},
      {"a first wave that memory narrows", 0, 12 * kGiB, 16 * kGiB, 1},
      {"a measured growth of nothing, first wave", 0, 0, 16 * kGiB, kFirstWaveCandidates},
      {"a later wave is as wide as memory allows", 1, kGiB, 10 * kGiB, 5},
      {"a later wave is bounded by the threads", 2, kGiB, 64 * kGiB, 8},
      {"a later wave after a growth of nothing", 2, 0, 16 * kGiB, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_wave_size(c.begin, c.per_candidate, c.available, 8), c.expected) << c.name;
  }
}


// Random outcomes and wave sizes: the wave search agrees with a sequential
// scan and evaluates nothing beyond the wave that holds the winner.
TEST(CandidateWaves, FindTheLowestSuccessLikeOneOrderedScan) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = random() % 12;
    std::vector<bool> succeeds(n);
    for (std::size_t i = 0; i < n; ++i) succeeds[i] = random() % 4 == 0;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < n + 1; ++i) sizes.push_back(random() % 4);  // 0 counts as 1
    const std::size_t threads = 1 + random() % 4;

    std::optional<std::size_t> expected;
    for (std::size_t i = 0; i < n && !expected; ++i) {
      if (succeeds[i]) expected = i;
    }
    std::vector<std::atomic<int>> evaluated(n);
    std::vector<std::size_t> begins;
    tbb::task_arena arena(static_cast<int>(threads));
    const auto found = arena.execute([&] {
      FollowerLane lane;
      auto found = find_first_in_waves(
          n,
          [&](std::size_t i, std::stop_token) -> std::optional<std::size_t> {
            ++evaluated[i];
            // Later candidates end later, so a success above a lower one
            // arrives after it and must not displace it.
            std::this_thread::sleep_for(std::chrono::microseconds(300 * i));
            return succeeds[i] ? std::optional<std::size_t>(i * 10) : std::nullopt;
          },
          [&](std::size_t begin) {
            begins.push_back(begin);
            return sizes[begins.size() - 1];
          },
          lane);
      // Every follower has ended before the counts are read.
      lane.join();
      return found;
    });
    ASSERT_EQ(found.has_value(), expected.has_value()) << trial;
    if (expected) {
      EXPECT_EQ(found->index, *expected) << trial;
      EXPECT_EQ(found->value, *expected * 10) << trial;
      // The winner's wave was the last one started.
      ASSERT_FALSE(begins.empty());
      EXPECT_LE(begins.back(), *expected) << trial;
      for (std::size_t i = 0; i < begins.back(); ++i) EXPECT_EQ(evaluated[i].load(), 1) << trial << " index " << i;
      const std::size_t wave_end = begins.back() + std::max<std::size_t>(1, sizes[begins.size() - 1]);
      for (std::size_t i = wave_end; i < n; ++i) EXPECT_EQ(evaluated[i].load(), 0) << trial << " index " << i;
    } else {
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(evaluated[i].load(), 1) << trial << " index " << i;
    }
  }
}

TEST(CandidateWaves, EachWaveStartsWhereTheOneBeforeEnded) {
  std::vector<std::size_t> begins;
  FollowerLane lane;
  const auto found = find_first_in_waves(
      7, [](std::size_t, std::stop_token) -> std::optional<int> { return std::nullopt; },
      [&](std::size_t begin) {
        begins.push_back(begin);
        return begin == 0 ? std::size_t{1} : std::size_t{4};
      },
      lane);
  EXPECT_FALSE(found.has_value());
  EXPECT_EQ(begins, (std::vector<std::size_t>{0, 1, 5}));
}

// The room a wave is sized from is what the memory cgroup above the process
// leaves, when that is less than the host's available memory: the waves
// follow the cgroup's limit, not the host's free memory.
TEST(CandidateWaves, WavesFollowTheMemoryCgroupsLimit) {
  zur_common::testing::ScratchDir scratch;
  const std::filesystem::path proc = scratch.path() / "proc";
  const std::filesystem::path group = scratch.path() / "unified/build";
  zur_common::testing::write_text(proc / "self/status", "VmRSS:\t  102400 kB\nVmHWM:\t  204800 kB\n");
  zur_common::testing::write_text(proc / "meminfo", "MemAvailable:   20971520 kB\n");
  zur_common::testing::write_text(proc / "self/cgroup", "0::/build\n");
  zur_common::testing::write_text(proc / "self/mountinfo",
                                  "35 30 0:30 / " + (scratch.path() / "unified").native() +
                                      " rw,nosuid - cgroup2 cgroup2 rw\n");
  zur_common::testing::write_text(group / "memory.current", std::to_string(100 * (std::uint64_t{1} << 20)) + "\n");
  struct Case {
    std::string limit;
    std::size_t expected;  // candidates of 300 MiB in a later wave, on 8 threads
  };
  const std::vector<Case> cases = {
      {"max", 8},                                                          // the host's 20 GiB hold every thread
      {std::to_string(700 * (std::uint64_t{1} << 20)), 1},                 // 600 MiB left: half holds one
      {std::to_string(2 * kGiB + 100 * (std::uint64_t{1} << 20)), 3},     // 2 GiB left: half holds three
  };
  for (const Case& c : cases) {
    zur_common::testing::write_text(group / "memory.max", c.limit + "\n");
    const zur_common::ProcessMemory memory = zur_common::read_process_memory(proc, zur_common::AddressLimits{});
    EXPECT_EQ(step_wave_size(1, 300 * (std::uint64_t{1} << 20), memory.room(), 8), c.expected) << c.limit;
  }
}

}  // namespace

}  // namespace package_candidate_waves_test
