// Work on a thread of its own beside its owner starts at once, even while
// every worker of the pool is busy, runs inside the owner's log spans, hands
// what it throws to the owner's wait, and never holds more threads than the
// process's allowance.
#include "zur-common/beside_thread.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"
#include "zur-common/process_memory.hpp"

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

// The smallest heap blocks, chained through themselves.
struct HeldBlock {
  HeldBlock* next;
};

// A start whose own allocation fails hands the failure to the caller and
// gives its slot back: the whole allowance starts afterwards. The heap is
// used up under an address-space limit that leaves no room to grow it, so
// the start's first allocation fails. Exits 0 when all of the allowance
// started, 1 when fewer did, 3 when the start did not fail.
[[noreturn]] void fail_a_start_then_take_the_whole_allowance() {
  const std::size_t allowance = BesideThread::allowance();
  const auto mapped = zur_common::kibibyte_field(zur_common::small_file_text("/proc/self/status"), "VmSize:");
  rlimit limit{};
  if (!mapped || ::getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(100);
  const rlim_t unlimited = limit.rlim_cur;
  limit.rlim_cur = *mapped;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(101);
  HeldBlock* held = nullptr;
  while (void* block = std::malloc(sizeof(HeldBlock))) held = new (block) HeldBlock{held};
  bool failed = false;
  try {
    std::optional<BesideThread> thread = BesideThread::try_start([] {});
    if (thread) thread->wait();
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  while (held != nullptr) std::free(std::exchange(held, held->next));
  limit.rlim_cur = unlimited;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(102);
  if (!failed) std::_Exit(3);

  std::atomic<bool> release{false};
  std::vector<BesideThread> started;
  for (std::size_t i = 0; i < allowance; ++i) {
    std::optional<BesideThread> thread =
        BesideThread::try_start([&] { until(std::chrono::seconds(20), [&] { return release.load(); }); });
    if (!thread) break;
    started.push_back(std::move(*thread));
  }
  release = true;
  for (BesideThread& thread : started) thread.wait();
  std::_Exit(started.size() == allowance ? 0 : 1);
}

TEST(BesideThread, AStartThatFailsToAllocateGivesItsSlotBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator reserves its own address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_a_start_then_take_the_whole_allowance(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace beside_thread_test
