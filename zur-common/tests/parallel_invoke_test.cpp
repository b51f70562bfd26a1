// A fixed few different jobs side by side: each runs once, in the caller's
// log spans, and what one throws reaches the caller.
#include "zur-common/parallel_invoke.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>

#include "zur-common/log.hpp"

namespace parallel_invoke_test {

namespace {

using zur_common::parallel_invoke;

TEST(ParallelInvoke, RunsEveryJobOnceInTheCallersSpans) {
  const zur_common::log::ScopedSpan span("parallel_invoke_test");
  const zur_common::log::SpanContext spans = zur_common::log::SpanContext::current();
  std::atomic<int> in_spans{0};
  const auto check = [&] {
    if (zur_common::log::SpanContext::current() == spans) ++in_spans;
  };
  std::string a;
  int b = 0;
  std::atomic<int> c{0};
  const auto third = [&] {
    check();
    ++c;
  };
  parallel_invoke(
      [&] {
        check();
        a = "first";
      },
      [&]() mutable {
        check();
        b += 2;
      },
      third, third, third);
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c.load(), 3);
  EXPECT_EQ(in_spans.load(), 5);
}

TEST(ParallelInvoke, WhatAJobThrowsReachesTheCaller) {
  std::atomic<int> others{0};
  EXPECT_THROW(parallel_invoke([&] { ++others; }, [] { throw std::bad_alloc(); }, [&] { ++others; }), std::bad_alloc);
  EXPECT_LE(others.load(), 2);
}

}  // namespace

}  // namespace parallel_invoke_test
