// Work on a thread of its own beside its owner starts at once, even while
// every worker of the pool is busy, runs inside the owner's log spans, hands
// what it throws to the owner's wait, and never holds more threads than the
// process's allowance: with the allowance spent it waits in line for a
// thread or is left to its owner, as it asks.
#include "zur-common/beside_thread.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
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
using WhenSpent = BesideThread::WhenSpent;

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
      beside = BesideThread::start(
          [&] {
            beside_started = true;
            started = true;
          },
          WhenSpent::run_on_owner);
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
  std::atomic<bool> ran{false};
  BesideThread beside = BesideThread::start(
      [&] {
        same_spans = zur_common::log::SpanContext::current() == spans;
        ran_on = std::this_thread::get_id();
        ran = true;
      },
      WhenSpent::run_on_owner);
  // Ran on its own thread: started before its owner waits.
  until(std::chrono::seconds(20), [&] { return ran.load(); });
  beside.wait();
  // A second wait returns at once.
  beside.wait();
  EXPECT_TRUE(same_spans);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Work that runs out of memory beside its owner: the owner's wait rethrows
// the failure, and an owner that leaves without waiting joins quietly
// instead of letting it escape the thread (which would end the process).
TEST(BesideThread, WhatTheWorkThrowsReachesTheWaitAndNeverTheDestructor) {
  const auto out_of_memory = [] { throw std::bad_alloc(); };
  {
    BesideThread thread = BesideThread::start(out_of_memory, WhenSpent::run_on_owner);
    EXPECT_THROW(thread.wait(), std::bad_alloc);
  }
  {
    BesideThread withdrawn = BesideThread::start(out_of_memory, WhenSpent::run_on_owner);
    EXPECT_THROW(withdrawn.withdraw(), std::bad_alloc);
  }
  { BesideThread left = BesideThread::start(out_of_memory, WhenSpent::run_on_owner); }
}

// Threads beyond the pool are bounded: with the whole allowance held, work
// started next waits in line or is left to its owner. When a thread of the
// allowance ends, the first in line starts on a thread of its own; one whose
// owner waits before a thread came runs on the owner, one withdrawn never
// runs, and one left to its owner runs only when the owner waits.
TEST(BesideThread, WithTheAllowanceSpentWorkWaitsForAThreadOrItsOwner) {
  const std::size_t allowance = BesideThread::allowance();
  ASSERT_GE(allowance, 1u);
  std::vector<std::atomic<bool>> release(allowance);
  std::atomic<std::size_t> alive{0};
  std::atomic<std::size_t> most_alive{0};
  const auto held_work = [&](std::size_t i) {
    return [&, i] {
      const std::size_t now = ++alive;
      std::size_t seen = most_alive.load();
      while (seen < now && !most_alive.compare_exchange_weak(seen, now)) {
      }
      until(std::chrono::seconds(20), [&] { return release[i].load(); });
      --alive;
    };
  };
  std::vector<BesideThread> held;
  for (std::size_t i = 0; i < allowance; ++i) {
    held.push_back(BesideThread::start(held_work(i), WhenSpent::run_on_owner));
  }
  until(std::chrono::seconds(20), [&] { return alive.load() == allowance; });
  ASSERT_EQ(alive.load(), allowance);

  struct Waiting {
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
  };
  Waiting first, owned, withdrawn, left_to_owner, racer;
  const auto record = [](Waiting& w) {
    return [&w] {
      w.ran_on = std::this_thread::get_id();
      w.ran = true;
    };
  };
  BesideThread not_in_line = BesideThread::start(record(left_to_owner), WhenSpent::run_on_owner);
  // Work racing others of its wave never waits in line, whatever it asks:
  // it would otherwise be first in line here.
  std::optional<BesideThread> racing;
  {
    const zur_common::log::EnteredSpan in_wave(
        zur_common::log::SpanContext::current().within_wave(std::make_shared<std::atomic<bool>>(true)));
    racing.emplace(BesideThread::start(record(racer), WhenSpent::wait_in_line));
  }
  BesideThread first_in_line = BesideThread::start(record(first), WhenSpent::wait_in_line);
  BesideThread waited_on = BesideThread::start(record(owned), WhenSpent::wait_in_line);
  BesideThread left = BesideThread::start(record(withdrawn), WhenSpent::wait_in_line);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(first.ran.load());

  // One thread ends: its slot goes to the first in line.
  release[0] = true;
  held[0].wait();
  until(std::chrono::seconds(20), [&] { return first.ran.load(); });
  EXPECT_TRUE(first.ran.load());
  EXPECT_NE(first.ran_on, std::this_thread::get_id());

  // The owner waits while the rest are still in line.
  waited_on.wait();
  EXPECT_TRUE(owned.ran.load());
  EXPECT_EQ(owned.ran_on, std::this_thread::get_id());
  left.withdraw();

  first_in_line.wait();
  for (std::size_t i = 1; i < allowance; ++i) {
    release[i] = true;
    held[i].wait();
  }
  // Threads have come free since: what was withdrawn still never ran, and
  // what was left to its owner runs when the owner waits.
  BesideThread after = BesideThread::start([] {}, WhenSpent::wait_in_line);
  after.wait();
  EXPECT_FALSE(withdrawn.ran.load());
  EXPECT_FALSE(left_to_owner.ran.load());
  EXPECT_FALSE(racer.ran.load());
  racing->wait();
  EXPECT_EQ(racer.ran_on, std::this_thread::get_id());
  not_in_line.wait();
  EXPECT_TRUE(left_to_owner.ran.load());
  EXPECT_EQ(left_to_owner.ran_on, std::this_thread::get_id());
  EXPECT_EQ(most_alive.load(), allowance);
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
  // The caller's spans are set up before memory runs out, as in any process
  // that has logged: their first use registers a thread-local destructor,
  // which the C library cannot do without memory.
  static_cast<void>(zur_common::log::SpanContext::current());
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
    BesideThread thread = BesideThread::start([] {}, WhenSpent::wait_in_line);
    thread.wait();
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  while (held != nullptr) std::free(std::exchange(held, held->next));
  limit.rlim_cur = unlimited;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(102);
  if (!failed) std::_Exit(3);

  std::atomic<bool> release{false};
  std::atomic<std::size_t> alive{0};
  std::vector<BesideThread> started;
  for (std::size_t i = 0; i < allowance; ++i) {
    started.push_back(BesideThread::start(
        [&] {
          ++alive;
          until(std::chrono::seconds(20), [&] { return release.load(); });
        },
        WhenSpent::wait_in_line));
  }
  until(std::chrono::seconds(20), [&] { return alive.load() == allowance; });
  const bool all_at_once = alive.load() == allowance;
  release = true;
  for (BesideThread& thread : started) thread.wait();
  std::_Exit(all_at_once ? 0 : 1);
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
