// Candidates evaluated in memory-bounded waves: the winner is always the
// lowest succeeding index, as one ordered scan finds it, whatever the wave
// sizes and thread count; no index past the winner's wave is evaluated; and
// the wave size follows the memory each candidate took.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstring>
#include <cstdint>
#include <optional>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "zur-codegen/package/local/candidate_waves.hpp"

namespace package_candidate_waves_test {

namespace {

using zur_codegen::package::local::find_first_in_waves;
using zur_codegen::package::local::read_memory;
using zur_codegen::package::local::restart_peak_resident;
using zur_codegen::package::local::wave_size;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(CandidateWaves, WaveSizeFitsAQuarterOfTheAvailableMemory) {
  struct Case {
    std::string name;
    std::uint64_t per_candidate;
    std::uint64_t available;
    std::size_t threads;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"nothing measured", 0, 16 * kGiB, 8, 8},
      {"nothing available known", 4 * kGiB, 0, 8, 8},
      {"two fit in a quarter", 2 * kGiB, 16 * kGiB, 8, 2},
      {"just under two", 2 * kGiB, 16 * kGiB - 4, 8, 1},
      {"too large for a quarter still gets one", 12 * kGiB, 16 * kGiB, 8, 1},
      {"small candidates are bounded by the threads", 1024, 16 * kGiB, 8, 8},
      {"no threads counts as one", 1024, 16 * kGiB, 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(wave_size(c.per_candidate, c.available, c.threads), c.expected) << c.name;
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
      return find_first_in_waves(
          n,
          [&](std::size_t i) -> std::optional<std::size_t> {
            ++evaluated[i];
            return succeeds[i] ? std::optional<std::size_t>(i * 10) : std::nullopt;
          },
          [&](std::size_t begin, std::size_t) {
            begins.push_back(begin);
            return sizes[begins.size() - 1];
          });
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

TEST(CandidateWaves, TheSecondWaveIsToldTheSizeOfTheFirst) {
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  const auto found = find_first_in_waves(
      7, [](std::size_t) -> std::optional<int> { return std::nullopt; },
      [&](std::size_t begin, std::size_t previous) {
        calls.emplace_back(begin, previous);
        return previous == 0 ? std::size_t{1} : std::size_t{4};
      });
  EXPECT_FALSE(found.has_value());
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 1}, {5, 4}}));
}

// A wave is sized from the growth it caused, not from the peak of whatever
// the process built before it: after a large block comes and goes, the
// restarted peak is back near the resident size.
TEST(CandidateWaves, TheRestartedPeakForgetsAnEarlierLargerOne) {
  constexpr std::size_t kBlock = 256 << 20;
  {
    auto block = std::make_unique_for_overwrite<char[]>(kBlock);
    std::memset(block.get(), 1, kBlock);
    volatile char keep = block[kBlock - 1];
    (void)keep;
  }
  const auto before = read_memory();
  if (before.peak_resident == 0) GTEST_SKIP() << "no peak resident size to read";
  ASSERT_GE(before.peak_resident, before.resident + kBlock / 2);
  restart_peak_resident();
  const auto after = read_memory();
  EXPECT_LT(after.peak_resident, after.resident + kBlock / 2);
}

}  // namespace

}  // namespace package_candidate_waves_test
