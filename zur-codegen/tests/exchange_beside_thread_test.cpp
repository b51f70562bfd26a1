// Work beside a phase's schedule starts at once, even while every worker of
// the pool is busy, and runs inside the caller's log spans and placement
// progress scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <thread>

#include "zur-codegen/exchange/beside_task.hpp"
#include "zur-codegen/exchange/placement_progress.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace exchange_beside_thread_test {

namespace {

using namespace zur_codegen::exchange;

// Every pool task waits for the work that the first of them starts beside
// itself once the whole pool is busy: work queued on the pool would never
// start, as no worker comes free for it. The waits are bounded so that a
// broken start fails instead of hanging.
TEST(ExchangeBesideThread, StartsWhileEveryPoolWorkerWaitsForIt) {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t tasks = 4 * workers;
  std::atomic<std::size_t> running{0};
  std::atomic<bool> claimed{false};
  std::atomic<bool> started{false};
  std::atomic<std::size_t> saw_start{0};
  const auto until = [](std::chrono::seconds bound, const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  zur_common::parallel_map(tasks, [&](std::size_t) {
    ++running;
    std::unique_ptr<BesideThread> beside;
    if (!claimed.exchange(true)) {
      until(std::chrono::seconds(2), [&] { return running.load() >= workers; });
      beside = std::make_unique<BesideThread>([&] { started = true; });
    }
    until(std::chrono::seconds(20), [&] { return started.load(); });
    if (started.load()) ++saw_start;
  });
  EXPECT_TRUE(started.load());
  EXPECT_EQ(saw_start.load(), tasks);
}

TEST(ExchangeBesideThread, RunsInTheCallersSpansAndProgressScope) {
  const zur_common::log::ScopedSpan span("beside_thread_test");
  const PlacementProgress progress(7);
  const zur_common::log::SpanContext spans = zur_common::log::SpanContext::current();
  const std::shared_ptr<PlacementProgress::Phase> phase = PlacementProgress::current();
  ASSERT_NE(phase, nullptr);

  bool same_spans = false;
  std::shared_ptr<PlacementProgress::Phase> seen;
  std::thread::id ran_on;
  {
    BesideThread beside([&] {
      same_spans = zur_common::log::SpanContext::current() == spans;
      seen = PlacementProgress::current();
      ran_on = std::this_thread::get_id();
    });
    beside.wait();
    // A second wait returns at once.
    beside.wait();
  }
  EXPECT_TRUE(same_spans);
  EXPECT_EQ(seen, phase);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Work that runs out of memory beside its owner: the owner's wait rethrows
// the failure, so it reaches the caller as the program's out-of-memory
// error, and an owner that leaves without waiting ends the work quietly
// instead of throwing from its destructor (which would end the process).
TEST(ExchangeBesideThread, WhatTheWorkThrowsReachesTheWaitAndNeverTheDestructor) {
  const auto out_of_memory = [] { throw std::bad_alloc(); };
  {
    BesideTask task(out_of_memory);
    EXPECT_THROW(task.wait(), std::bad_alloc);
  }
  {
    BesideThread thread(out_of_memory);
    EXPECT_THROW(thread.wait(), std::bad_alloc);
  }
  { BesideTask left(out_of_memory); }
  { BesideThread left(out_of_memory); }
}

}  // namespace

}  // namespace exchange_beside_thread_test
