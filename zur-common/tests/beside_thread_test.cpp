// Work on a thread of its own beside its owner starts at once, even while
// every worker of the pool is busy, runs inside the owner's log spans, hands
// what it throws to the owner's wait, and never holds more threads than the
// process's allowance.
#include "zur-common/beside_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace beside_thread_test {

namespace {

using zur_common::BesideThread;

// Spins until `done()` or `bound` has passed, so that a broken start fails
// instead of hanging.
template <class Done>
void until(std::chrono::seconds bound, const Done& done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// Every pool task waits for the work that the first of them starts beside
// itself once the whole pool is busy: work queued on the pool would never
// start, as no worker comes free for it.
TEST(BesideThread, StartsWhileEveryPoolWorkerWaitsForIt) {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t tasks = 4 * workers;
  std::atomic<std::size_t> running{0};
  std::atomic<bool> claimed{false};
  std::atomic<bool> started{false};
  std::atomic<bool> beside_started{false};
  std::atomic<std::size_t> saw_start{0};
  zur_common::parallel_map(tasks, [&](std::size_t) {
    ++running;
    std::optional<BesideThread> beside;
    if (!claimed.exchange(true)) {
      until(std::chrono::seconds(2), [&] { return running.load() >= workers; });
      beside = BesideThread::try_start([&] { started = true; });
      beside_started = beside.has_value();
    }
    until(std::chrono::seconds(20), [&] { return started.load(); });
    if (started.load()) ++saw_start;
    if (beside) beside->wait();
  });
  EXPECT_TRUE(beside_started.load());
  EXPECT_TRUE(started.load());
  EXPECT_EQ(saw_start.load(), tasks);
}

TEST(BesideThread, RunsInTheCallersSpans) {
  const zur_common::log::ScopedSpan span("beside_thread_test");
  const zur_common::log::SpanContext spans = zur_common::log::SpanContext::current();
  bool same_spans = false;
  std::thread::id ran_on;
  std::optional<BesideThread> beside = BesideThread::try_start([&] {
    same_spans = zur_common::log::SpanContext::current() == spans;
    ran_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(beside.has_value());
  beside->wait();
  // A second wait returns at once.
  beside->wait();
  EXPECT_TRUE(same_spans);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Work that runs out of memory beside its owner: the owner's wait rethrows
// the failure, and an owner that leaves without waiting joins quietly
// instead of letting it escape the thread (which would end the process).
TEST(BesideThread, WhatTheWorkThrowsReachesTheWaitAndNeverTheDestructor) {
  const auto out_of_memory = [] { throw std::bad_alloc(); };
  {
    std::optional<BesideThread> thread = BesideThread::try_start(out_of_memory);
    ASSERT_TRUE(thread.has_value());
    EXPECT_THROW(thread->wait(), std::bad_alloc);
  }
  {
    std::optional<BesideThread> left = BesideThread::try_start(out_of_memory);
    ASSERT_TRUE(left.has_value());
  }
}

// Threads beyond the pool are bounded: with the whole allowance held, no
// further thread starts and its work does not run, until one is joined.
TEST(BesideThread, HoldsNoMoreThreadsThanItsAllowance) {
  const std::size_t allowance = BesideThread::allowance();
  ASSERT_GE(allowance, 1u);
  std::atomic<bool> release{false};
  std::atomic<std::size_t> alive{0};
  std::vector<BesideThread> held;
  for (std::size_t i = 0; i < allowance; ++i) {
    std::optional<BesideThread> thread = BesideThread::try_start([&] {
      ++alive;
      until(std::chrono::seconds(20), [&] { return release.load(); });
    });
    ASSERT_TRUE(thread.has_value()) << "thread " << i << " of " << allowance;
    held.push_back(std::move(*thread));
  }
  bool ran = false;
  EXPECT_FALSE(BesideThread::try_start([&] { ran = true; }).has_value());
  EXPECT_FALSE(ran);

  release = true;
  held.back().wait();
  held.pop_back();
  std::optional<BesideThread> again = BesideThread::try_start([&] { ran = true; });
  ASSERT_TRUE(again.has_value());
  again->wait();
  EXPECT_TRUE(ran);
  for (BesideThread& thread : held) thread.wait();
  EXPECT_EQ(alive.load(), allowance);
}

// Holds every thread of the allowance, each until its own release, so that a
// test can free exactly one place.
struct HeldAllowance {
  std::vector<std::atomic<bool>> releases;
  std::vector<BesideThread> threads;

  HeldAllowance() : releases(BesideThread::allowance()) {
    for (std::atomic<bool>& release : releases) {
      std::optional<BesideThread> thread =
          BesideThread::try_start([&release] { until(std::chrono::seconds(20), [&] { return release.load(); }); });
      EXPECT_TRUE(thread.has_value());
      if (thread) threads.push_back(std::move(*thread));
    }
  }
  // Frees the place of held thread `i`.
  void free_one(std::size_t i) {
    releases[i] = true;
    threads[i].wait();
  }
  ~HeldAllowance() {
    for (std::atomic<bool>& release : releases) release = true;
  }
};

// Starts that wait for the allowance take the places joined threads free,
// oldest first; one withdrawn before a place came free never runs, and a
// late start runs in the spans it was queued in, not the joiner's.
TEST(BesideThread, WaitingStartsTakeFreedPlacesOldestFirst) {
  HeldAllowance held;
  ASSERT_EQ(held.threads.size(), BesideThread::allowance());
  std::atomic<bool> ran_withdrawn{false};
  std::atomic<bool> ran_first{false};
  std::atomic<bool> ran_second{false};
  bool in_queued_spans = false;

  zur_common::PendingStart withdrawn = zur_common::PendingStart::queue([&] { ran_withdrawn = true; });
  std::optional<zur_common::PendingStart> first;
  zur_common::log::SpanContext queued_spans;
  {
    const zur_common::log::ScopedSpan span("queued");
    queued_spans = zur_common::log::SpanContext::current();
    first = zur_common::PendingStart::queue([&] {
      in_queued_spans = zur_common::log::SpanContext::current() == queued_spans;
      ran_first = true;
    });
  }
  zur_common::PendingStart second = zur_common::PendingStart::queue([&] { ran_second = true; });
  EXPECT_FALSE(withdrawn.withdraw().has_value());

  held.free_one(0);
  until(std::chrono::seconds(20), [&] { return ran_first.load(); });
  EXPECT_TRUE(ran_first.load());
  // The first holds the freed place until it is joined.
  EXPECT_FALSE(ran_second.load());
  std::optional<BesideThread> first_thread = first->withdraw();
  ASSERT_TRUE(first_thread.has_value());
  first_thread->wait();
  EXPECT_TRUE(in_queued_spans);

  std::optional<BesideThread> second_thread;
  until(std::chrono::seconds(20), [&] { return ran_second.load(); });
  second_thread = second.withdraw();
  ASSERT_TRUE(second_thread.has_value());
  second_thread->wait();
  EXPECT_TRUE(ran_second.load());
  EXPECT_FALSE(ran_withdrawn.load());
}

}  // namespace

}  // namespace beside_thread_test
