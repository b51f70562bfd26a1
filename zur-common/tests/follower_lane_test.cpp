// The ordered search of the follower lane: the leader runs on the calling
// thread beside its followers, a leader that wins decides at once and asks
// the followers still running to stop, and what a follower throws reaches
// the owner.
#include "zur-common/follower_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>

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
