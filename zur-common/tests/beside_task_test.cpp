// Work queued on the pool beside its owner: it runs in the owner's log spans,
// at either priority, and what it throws reaches the owner's wait, never the
// destructor.
#include "zur-common/beside_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "zur-common/log.hpp"

namespace beside_task_test {

namespace {

using zur_common::BesideTask;

constexpr BesideTask::Priority kPriorities[] = {BesideTask::Priority::Normal, BesideTask::Priority::Low};

TEST(BesideTask, RunsInTheCallersSpansAtEitherPriority) {
  const zur_common::log::ScopedSpan span("beside_task_test");
  const zur_common::log::SpanContext spans = zur_common::log::SpanContext::current();
  for (const BesideTask::Priority priority : kPriorities) {
    std::atomic<int> runs{0};
    bool same_spans = false;
    BesideTask task(
        [&] {
          same_spans = zur_common::log::SpanContext::current() == spans;
          ++runs;
        },
        priority);
    task.wait();
    // A second wait returns at once.
    task.wait();
    EXPECT_TRUE(same_spans);
    EXPECT_EQ(runs.load(), 1);
  }
}

// Work that runs out of memory beside its owner: the owner's wait rethrows
// the failure, so it reaches the caller as the program's out-of-memory
// error, and an owner that leaves without waiting ends the work quietly
// instead of throwing from its destructor (which would end the process).
TEST(BesideTask, WhatTheWorkThrowsReachesTheWaitAndNeverTheDestructor) {
  const auto out_of_memory = [] { throw std::bad_alloc(); };
  for (const BesideTask::Priority priority : kPriorities) {
    {
      BesideTask task(out_of_memory, priority);
      EXPECT_THROW(task.wait(), std::bad_alloc);
      // Taken once: the next wait finds nothing more.
      EXPECT_NO_THROW(task.wait());
    }
    { BesideTask left(out_of_memory, priority); }
  }
}

}  // namespace

}  // namespace beside_task_test
