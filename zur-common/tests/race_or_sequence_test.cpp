// An alternative raced beside the caller's first attempt, or run after it in
// turn: the caller gets the answer of running the two in turn whichever way
// it ran, a raced alternative is asked to stop once the attempt settles the
// matter, no thread to be had by the time it is taken means running in
// turn, and what the alternative throws reaches the caller's take or drop,
// never the destructor.
#include "zur-common/race_or_sequence.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "zur-common/beside_thread.hpp"

namespace race_or_sequence_test {

namespace {

using zur_common::BesideThread;
using zur_common::RaceOrSequence;

// A search that either settles the matter (it finds `wanted` in `values`)
// or leaves it to the alternative, which sums the values; the sum gives up
// when asked to stop, as a real alternative would, with a partial answer.
struct Outcome {
  std::optional<std::size_t> found;  // where the first attempt found it
  std::optional<std::uint64_t> sum;  // the alternative's answer, when taken
  bool alternative_ran = false;
  std::thread::id alternative_thread;

  bool operator==(const Outcome& other) const { return found == other.found && sum == other.sum; }
};

std::uint64_t stoppable_sum(const std::vector<std::uint64_t>& values, std::stop_token stop) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % 1024 == 0 && stop.stop_requested()) return sum;
    sum += values[i] * values[i] % 1000003;
  }
  return sum;
}

Outcome settle(bool race, const std::vector<std::uint64_t>& values, std::uint64_t wanted) {
  Outcome out;
  RaceOrSequence alternative(race, [&](std::stop_token stop) {
    out.alternative_ran = true;
    out.alternative_thread = std::this_thread::get_id();
    return stoppable_sum(values, std::move(stop));
  });
  for (std::size_t i = 0; i < values.size() && !out.found; ++i) {
    if (values[i] == wanted) out.found = i;
  }
  if (out.found) {
    alternative.drop();
    return out;
  }
  out.sum = alternative.take();
  return out;
}

// The answer in turn, written out the obvious way.
Outcome in_turn(const std::vector<std::uint64_t>& values, std::uint64_t wanted) {
  Outcome out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == wanted) {
      out.found = i;
      return out;
    }
  }
  out.sum = 0;
  for (const std::uint64_t v : values) *out.sum += v * v % 1000003;
  return out;
}

TEST(RaceOrSequence, GivesTheAnswerOfRunningInTurnSmallOrLarge) {
  struct Case {
    std::size_t size;
    bool settles;  // whether the first attempt finds what it looks for
  };
  const Case cases[] = {{0, false}, {3, true}, {3, false}, {5000, true}, {5000, false}, {2000000, true},
                        {2000000, false}};
  for (const Case& c : cases) {
    std::vector<std::uint64_t> values(c.size);
    std::iota(values.begin(), values.end(), std::uint64_t{1});
    const std::uint64_t wanted = c.settles ? c.size - c.size / 3 : 0;
    const Outcome expected = in_turn(values, wanted);
    for (const bool race : {false, true}) {
      const Outcome got = settle(race, values, wanted);
      EXPECT_EQ(got, expected) << "size " << c.size << " race " << race;
      // In turn, an alternative that is not needed never runs.
      if (!race && c.settles) {
        EXPECT_FALSE(got.alternative_ran);
      }
      if (!c.settles) {
        EXPECT_TRUE(got.alternative_ran);
      }
      if (!race && got.alternative_ran) {
        EXPECT_EQ(got.alternative_thread, std::this_thread::get_id());
      }
    }
  }
}

// Raced, the alternative starts at once on its own thread and is asked to
// stop when the first attempt settles the matter; in turn, it gets a token
// that never stops.
TEST(RaceOrSequence, TheRacedAlternativeIsAskedToStopWhenTheFirstSettles) {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_stop{false};
  std::thread::id ran_on;
  {
    RaceOrSequence alternative(true, [&](std::stop_token stop) {
      ran_on = std::this_thread::get_id();
      started = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      saw_stop = stop.stop_requested();
      return 0;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!started.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(started.load()) << "the raced alternative did not start before the first attempt ended";
    alternative.drop();
  }
  EXPECT_TRUE(saw_stop.load());
  EXPECT_NE(ran_on, std::this_thread::get_id());

  RaceOrSequence in_turn(false, [](std::stop_token stop) { return stop.stop_possible(); });
  EXPECT_FALSE(in_turn.take());
}

// With every thread of the allowance held until it is taken, a race runs in
// turn, on the caller's thread, with the same answer.
TEST(RaceOrSequence, RunsInTurnWhenNoThreadComesFreeBeforeItIsTaken) {
  std::atomic<bool> release{false};
  std::vector<BesideThread> held;
  for (std::size_t i = 0; i < BesideThread::allowance(); ++i) {
    held.push_back(BesideThread::start(
        [&] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!release.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        BesideThread::WhenSpent::run_on_owner));
  }
  const std::vector<std::uint64_t> values(100000, 7);
  const Outcome got = settle(true, values, 0);
  release = true;
  for (BesideThread& thread : held) thread.wait();
  EXPECT_EQ(got, in_turn(values, 0));
  EXPECT_EQ(got.alternative_thread, std::this_thread::get_id());
}

// Keeps this process from starting any further thread, as a full pids
// cgroup does: the limit on a user's tasks binds only a user without the
// privilege to pass it, so a privileged process first becomes nobody.
bool refuse_new_threads() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_NPROC, &none) == 0;
}

// When the system refuses the thread, the race runs in turn with the same
// answer instead of ending the process.
TEST(RaceOrSequenceDeathTest, RunsInTurnWhenTheSystemRefusesAThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::uint64_t> values(100000, 7);
  const Outcome expected = in_turn(values, 0);
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) std::_Exit(2);
        // The limit holds: a plain thread cannot start.
        try {
          std::thread probe([] {});
          probe.join();
          std::_Exit(3);
        } catch (const std::system_error&) {
        }
        const Outcome got = settle(true, values, 0);
        std::_Exit(got == expected && got.alternative_thread == std::this_thread::get_id() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// An alternative that runs out of memory: the failure reaches the caller's
// take, or its drop when the first attempt settled the matter, and an owner
// that leaves without either joins quietly.
TEST(RaceOrSequence, WhatTheAlternativeThrowsReachesTakeOrDropAndNeverTheDestructor) {
  const auto out_of_memory = [](std::stop_token) -> int { throw std::bad_alloc(); };
  for (const bool race : {false, true}) {
    {
      RaceOrSequence alternative(race, out_of_memory);
      EXPECT_THROW(alternative.take(), std::bad_alloc) << "race " << race;
    }
    { RaceOrSequence left(race, out_of_memory); }
  }
  RaceOrSequence dropped(true, out_of_memory);
  EXPECT_THROW(dropped.drop(), std::bad_alloc);
}

}  // namespace

}  // namespace race_or_sequence_test
