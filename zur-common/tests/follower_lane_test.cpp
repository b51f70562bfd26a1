// The ordered search of the follower lane: the leader runs on the calling
// thread beside its followers, a leader that wins decides at once and asks
// the followers still running to stop, what a follower throws reaches the
// owner, and what leader and followers hand on races in their wave.
#include "zur-common/follower_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace follower_lane_test {

namespace {

using zur_common::find_first_led;
using zur_common::FollowerLane;

// The leader runs on the calling thread while a follower runs beside it: the
// leader here finishes only once the follower has, which a wave that ran
// its candidates one after the other would never see.
TEST(FollowerLane, TheLeaderRunsOnTheCallingThreadBesideItsFollowers) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable changed;
  bool follower_done = false;
  std::thread::id leader_thread;
  auto probe = [&](std::size_t k, std::stop_token) -> std::optional<int> {
    std::unique_lock lock(mutex);
    if (k == 0) {
      leader_thread = std::this_thread::get_id();
      // Bounded, so that a broken wave fails the test rather than hanging it.
      const bool saw = changed.wait_for(lock, std::chrono::seconds(60), [&] { return follower_done; });
      return saw ? std::optional<int>() : std::optional<int>(-1);
    }
    follower_done = true;
    changed.notify_all();
    return k == 2 ? std::optional<int>(20) : std::nullopt;
  };
  FollowerLane lane;
  const auto found = find_first_led(3, probe, lane);
  EXPECT_EQ(leader_thread, caller);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->index, 2u);
  EXPECT_EQ(found->value, 20);
}

// While the leader runs beside a follower, both race each other, and so do
// the pool tasks they hand on (the beside threads read it, so that neither
// waits in line for a thread the other would get); a follower no longer
// races once the leader has ended without deciding, nor does a leader alone
// in its wave, nor the caller once the wave is over.
TEST(FollowerLane, WhileTheLeaderRunsBesideFollowersTheirWorkRacesInTheWave) {
  using zur_common::log::SpanContext;
  // 1 when the probe and every pool task it hands on race in a wave, 0 when
  // none does, 2 when they differ.
  const auto racing = [] {
    const auto each =
        zur_common::parallel_map(64, [](std::size_t) { return SpanContext::current().in_wave() ? 1 : 0; });
    int seen = SpanContext::current().in_wave() ? 1 : 0;
    for (const int f : each) {
      if (f != seen) seen = 2;
    }
    return seen;
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool recorded = false;
  // One follower: a pool of two threads runs it beside the leader.
  std::vector<int> beside(2, -1);
  int after = -1;
  auto probe = [&](std::size_t k, std::stop_token) -> std::optional<int> {
    beside[k] = racing();
    if (k == 0) {
      std::unique_lock lock(mutex);
      // Bounded, so that a broken wave fails the test rather than hanging it.
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return recorded; });
      return std::nullopt;
    }
    {
      const std::scoped_lock lock(mutex);
      recorded = true;
    }
    changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SpanContext::current().in_wave() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    after = racing();
    return std::nullopt;
  };
  FollowerLane lane;
  EXPECT_FALSE(find_first_led(2, probe, lane).has_value());
  lane.join();
  EXPECT_EQ(beside, (std::vector<int>{1, 1}));
  EXPECT_EQ(after, 0);
  EXPECT_FALSE(SpanContext::current().in_wave());

  int alone = -1;
  const auto found = find_first_led(
      1,
      [&](std::size_t, std::stop_token) -> std::optional<int> {
        alone = racing();
        return 1;
      },
      lane);
  EXPECT_TRUE(found.has_value());
  EXPECT_EQ(alone, 0);
}

// A leader that wins decides its wave at once: the follower still running
// is asked to stop, seen through its token, and left to the lane until the
// owner joins it.
TEST(FollowerLane, AWinningLeaderDecidesAtOnceAndAsksItsFollowersToStop) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool follower_started = false;
  std::atomic<bool> follower_saw_stop = false;
  std::atomic<bool> follower_timed_out = false;
  std::atomic<bool> follower_ended = false;
  auto probe = [&](std::size_t k, std::stop_token stop) -> std::optional<int> {
    std::unique_lock lock(mutex);
    if (k == 0) {
      // The follower is under way before the leader decides.
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return follower_started; });
      return 7;
    }
    follower_started = true;
    changed.notify_all();
    // Bounded, so that a wave that waits for it fails the test rather than hanging it.
    follower_timed_out = !changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    follower_saw_stop = stop.stop_requested();
    follower_ended = true;
    return 1;
  };
  FollowerLane lane;
  const auto found = find_first_led(2, probe, lane);
  EXPECT_FALSE(follower_ended.load());
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  lane.join();
  EXPECT_TRUE(follower_ended.load());
  EXPECT_FALSE(follower_timed_out.load());
  EXPECT_TRUE(follower_saw_stop.load());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->index, 0u);
  EXPECT_EQ(found->value, 7);
}

// A follower that failed to allocate, in a wave its leader decided or in one
// the owner waited for: the owner gets the failure, never the destructor.
TEST(FollowerLane, WhatAFollowerThrowsReachesTheOwner) {
  for (const bool leader_wins : {true, false}) {
    FollowerLane lane;
    // The follower is under way before the leader decides.
    const auto follower_started = std::make_shared<std::atomic<bool>>(false);
    const auto probe = [leader_wins, follower_started](std::size_t k, std::stop_token) -> std::optional<int> {
      if (k == 1) {
        *follower_started = true;
        throw std::bad_alloc();
      }
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!*follower_started && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return leader_wins ? std::optional<int>(3) : std::nullopt;
    };
    if (leader_wins) {
      const auto found = find_first_led(2, probe, lane);
      ASSERT_TRUE(found.has_value());
      EXPECT_THROW(lane.join(), std::bad_alloc);
    } else {
      EXPECT_THROW(find_first_led(2, probe, lane), std::bad_alloc);
      EXPECT_NO_THROW(lane.join());
    }
  }
}

}  // namespace

}  // namespace follower_lane_test
