// Work run ahead of the point that needs it: taken once, after waiting for
// it; asked to stop through its token when dropped or left; and what it
// throws, an allocation failure included, reaches the owner's take or drop
// and never a destructor.
#include "zur-common/speculative.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "zur-common/parallel.hpp"

namespace speculative_test {

namespace {

using zur_common::BesideTask;
using zur_common::Speculative;

constexpr BesideTask::Priority kPriorities[] = {BesideTask::Priority::Normal, BesideTask::Priority::Low};

// Blocks until `stop` is requested, bounded so that a token never requested
// fails the test instead of hanging it; whether the stop was seen.
bool wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
  return stop.stop_requested();
}

// The result of work left to run to its end: taking waits for it without
// asking it to stop and gives it once; the work is gone after.
TEST(Speculative, TakingWaitsForTheWorkWithoutAskingItToStop) {
  for (const BesideTask::Priority priority : kPriorities) {
    std::atomic<bool> asked_to_stop{false};
    Speculative<std::string> ahead(
        [&](std::stop_token stop) {
          asked_to_stop = stop.stop_requested();
          return std::string("ahead");
        },
        priority);
    EXPECT_TRUE(ahead.started());
    EXPECT_EQ(ahead.take(), "ahead");
    EXPECT_FALSE(asked_to_stop.load());
    EXPECT_FALSE(ahead.started());
    EXPECT_EQ(ahead.take(), std::nullopt);
  }
  Speculative<int> nothing;
  EXPECT_FALSE(nothing.started());
  EXPECT_EQ(nothing.take(), std::nullopt);
}

// Every way an owner ends work it will not take asks the work to stop
// through its token and returns only once the work has ended: dropping it,
// leaving it, or putting other work in its place.
TEST(Speculative, WorkNotTakenIsAskedToStopAndWaitedFor) {
  enum class End { Drop, Leave, Replace };
  for (const BesideTask::Priority priority : kPriorities) {
    for (const End end : {End::Drop, End::Leave, End::Replace}) {
      SCOPED_TRACE(static_cast<int>(end));
      std::atomic<bool> saw_stop{false};
      std::atomic<bool> ended{false};
      {
        Speculative<int> ahead(
            [&](std::stop_token stop) {
              saw_stop = wait_for_stop(stop);
              ended = true;
              return 1;
            },
            priority);
        if (end == End::Drop) {
          ahead.drop();
          EXPECT_TRUE(ended.load());
          EXPECT_FALSE(ahead.started());
          EXPECT_EQ(ahead.take(), std::nullopt);
        }
        if (end == End::Replace) {
          ahead = Speculative<int>([](std::stop_token) { return 2; }, priority);
          EXPECT_TRUE(ended.load());
          EXPECT_EQ(ahead.take(), 2);
        }
      }
      EXPECT_TRUE(ended.load());
      EXPECT_TRUE(saw_stop.load());
    }
  }
}

// What the work throws reaches whichever of `take` and `drop` ends it, once; an owner that leaves without
// either ends quietly instead of throwing from its destructor, which would
// end the process.
TEST(Speculative, WhatTheWorkThrowsReachesTakeAndDropButNeverTheDestructor) {
  const auto failing = [](std::stop_token) -> int { throw std::runtime_error("lowering failed"); };
  enum class End { Take, Drop };
  for (const BesideTask::Priority priority : kPriorities) {
    for (const End end : {End::Take, End::Drop}) {
      SCOPED_TRACE(static_cast<int>(end));
      Speculative<int> ahead(failing, priority);
      try {
        if (end == End::Drop) {
          ahead.drop();
        } else {
          (void)ahead.take();
        }
        ADD_FAILURE() << "nothing was thrown";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "lowering failed");
      }
      // Ended: nothing more reaches the owner.
      EXPECT_NO_THROW(ahead.drop());
      EXPECT_EQ(ahead.take(), std::nullopt);
    }
    EXPECT_NO_THROW({ Speculative<int> left(failing, priority); });
  }
}

// An allocation that fails deep inside the work, in one of the parallel
// tasks it spawns, reaches the owner as the allocation failure itself, which
// the program turns into its out-of-memory error ("out of memory: a memory
// allocation failed") like one on the caller's own thread: it is neither
// lost, nor read as a result, nor allowed to end the process.
TEST(Speculative, AnAllocationFailureInTheWorkReachesTheOwner) {
  const auto exhausting = [](std::stop_token) {
    zur_common::parallel_map(std::size_t{64}, [](std::size_t i) {
      if (i == 37) throw std::bad_alloc();
      return i;
    });
    return 0;
  };
  for (const BesideTask::Priority priority : kPriorities) {
    {
      Speculative<int> ahead(exhausting, priority);
      EXPECT_THROW((void)ahead.take(), std::bad_alloc);
    }
    {
      Speculative<int> ahead(exhausting, priority);
      EXPECT_THROW(ahead.drop(), std::bad_alloc);
    }
  }
}

}  // namespace

}  // namespace speculative_test
